// What a pooled Worker connection asks the Worker to reach.
#include "pool.hpp"

#include <gtest/gtest.h>

namespace quillmoor {
namespace {

TEST(WorkerPath, FormEncodesTheAddressBeforeTheDc) {
    EXPECT_EQ(worker_path("149.154.175.50", 1), "/apiws?dst=149.154.175.50&dc=1");
    EXPECT_EQ(worker_path("2001:db8::1", 203), "/apiws?dst=2001%3Adb8%3A%3A1&dc=203");
    EXPECT_EQ(worker_path("a b&c", 2), "/apiws?dst=a+b%26c&dc=2");
}

}  // namespace
}  // namespace quillmoor
