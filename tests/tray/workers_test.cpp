#include "workers.hpp"

#include <atomic>
#include <chrono>
#include <latch>

#include <gtest/gtest.h>

#include "eventually.hpp"

namespace quillmoor::test {
namespace {

using namespace std::chrono_literals;

// Far longer than any test runs: only a stop request ends the wait.
constexpr auto FOREVER = std::chrono::hours(24);

TEST(Workers, TheOwnerStopsAndJoinsAWorkerWaitingOnItsToken) {
    std::atomic<int> ended = 0;
    {
        Workers workers;
        std::latch waiting(2);
        for (int i = 0; i < 2; ++i)
            workers.start("blocked", [&](std::stop_token stop) {
                waiting.count_down();
                if (stopped_within(stop, FOREVER)) ++ended;
            });
        waiting.wait();
    }
    EXPECT_EQ(ended, 2);
}

TEST(Workers, FinishedWorkersAreJoinedAtTheNextStart) {
    Workers workers;
    // Each start joins the workers that have finished, so only the newest remains.
    EXPECT_TRUE(eventually([&] {
        workers.start("quick", [](std::stop_token) {});
        return workers.size() == 1;
    }));
}

TEST(Workers, NothingStartsOnceJoiningHasBegun) {
    Workers workers;
    workers.join_all();
    std::atomic<bool> ran = false;
    workers.start("late", [&](std::stop_token) { ran = true; });
    workers.join_all();
    EXPECT_FALSE(ran);
    EXPECT_EQ(workers.size(), 0u);
}

TEST(StoppedWithin, AnswersWhetherStopCameBeforeTheLimit) {
    std::stop_source source;
    EXPECT_FALSE(stopped_within(source.get_token(), 1ms));
    source.request_stop();
    EXPECT_TRUE(stopped_within(source.get_token(), FOREVER));
}

}  // namespace
}  // namespace quillmoor::test
