/*
 * Checks that a spare buffer given back after growing large is reused without widening a read,
 * losing its room or carrying over old bytes.
 */
#include <gtest/gtest.h>

#include "buffers.hpp"

namespace quillmoor {
namespace {

// A spare that once held a whole WebSocket frame is larger than a read.
void give_back_a_large_spare() {
    Bytes large = take_buffer();
    large.assign(2 * FLIGHT_BUFFER_SIZE, 0xAB);
    give_back(large);
}

TEST(FlightBuffers, AReadNeverAsksForMoreThanItsSizeWhateverSpareItGets) {
    give_back_a_large_spare();
    LentBuffer buffer;
    EXPECT_EQ(buffer.span().size(), FLIGHT_BUFFER_SIZE);
}

TEST(FlightBuffers, ABufferToReadIntoKeepsTheRoomASpareHad) {
    give_back_a_large_spare();
    // The spare keeps its doubled size instead of being cut down. It is not given back before the
    // next take, so that one gets another buffer.
    const Bytes reused = take_buffer_of(FLIGHT_BUFFER_SIZE);
    EXPECT_EQ(reused.size(), 2 * FLIGHT_BUFFER_SIZE);
    Bytes fresh = take_buffer_of(FLIGHT_BUFFER_SIZE);
    EXPECT_EQ(fresh.size(), FLIGHT_BUFFER_SIZE);
    give_back(fresh);
}

TEST(FlightBuffers, ABufferToWriteIntoStartsEmpty) {
    give_back_a_large_spare();
    const Bytes buffer = take_buffer();
    EXPECT_TRUE(buffer.empty());
    EXPECT_GE(buffer.capacity(), FLIGHT_BUFFER_ROOM);
}

}  // namespace
}  // namespace quillmoor
