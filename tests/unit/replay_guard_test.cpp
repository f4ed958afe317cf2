// The memory of handshakes seen before: a repeat is caught, the oldest is
// forgotten once full, and the memory never grows past its capacity.
#include "replay_guard.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace quillmoor {
namespace {

Bytes handshake(std::uint32_t n) {
    Bytes bytes(64, 0x11);
    std::memcpy(bytes.data(), &n, sizeof n);
    return bytes;
}

TEST(ReplayGuard, ASecondSightingIsAReplay) {
    ReplayGuard guard(8);
    EXPECT_FALSE(guard.seen_before(handshake(1)));
    EXPECT_FALSE(guard.seen_before(handshake(2)));
    EXPECT_TRUE(guard.seen_before(handshake(1)));
    EXPECT_TRUE(guard.seen_before(handshake(2)));
}

TEST(ReplayGuard, OnceFullTheOldestIsForgotten) {
    ReplayGuard guard(3);
    for (std::uint32_t n = 1; n <= 4; ++n) EXPECT_FALSE(guard.seen_before(handshake(n)));
    EXPECT_FALSE(guard.seen_before(handshake(1)));  // pushed out by 4, now back in
    EXPECT_TRUE(guard.seen_before(handshake(4)));
    EXPECT_EQ(guard.size(), 3u);
}

TEST(ReplayGuard, AMillionDistinctHandshakesStayWithinTheBound) {
    ReplayGuard guard;
    constexpr std::uint32_t COUNT = 1'000'000;
    for (std::uint32_t n = 0; n < COUNT; ++n) ASSERT_FALSE(guard.seen_before(handshake(n)));
    EXPECT_EQ(guard.size(), ReplayGuard::DEFAULT_CAPACITY);
    EXPECT_EQ(guard.capacity(), ReplayGuard::DEFAULT_CAPACITY);
    EXPECT_TRUE(guard.seen_before(handshake(COUNT - 1)));
    EXPECT_FALSE(guard.seen_before(handshake(0)));
}

}  // namespace
}  // namespace quillmoor
