/*
 * Checks the text forms of the statistics: byte counts scaled to a unit, and the one-line summary
 * built from the counters.
 */
#include "stats.hpp"

#include <gtest/gtest.h>

namespace quillmoor {
namespace {

// The unit is picked before rounding, so 1048575 stays in KB and shows as 1024.0KB. A negative
// count is scaled by its magnitude, and TB is the last unit, so larger values just grow.
TEST(HumanBytes, UnitsAndBoundaries) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0.0B"},
        {1023, "1023.0B"},
        {1024, "1.0KB"},
        {1536, "1.5KB"},
        {-2048, "-2.0KB"},
        {1048575, "1024.0KB"},
        {1073741824, "1.0GB"},
        {1024LL * 1024 * 1024 * 1024, "1.0TB"},
        {1024LL * 1024 * 1024 * 1024 * 1024, "1024.0TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

TEST(StatsSummary, FreshRecord) {
    EXPECT_EQ(Stats{}.summary(),
              "total=0 active=0 ws=0 tcp_fb=0 cf=0 front=0 bad=0 masked=0 err=0 pool=n/a "
              "cf_pool=n/a up=0.0B down=0.0B");
}

// Mostly different values make a swapped field visible. A pool prints hits over hits plus misses:
// 3 hits and no miss give 3/3, no hit and 5 misses give 0/5.
TEST(StatsSummary, EveryCounterLandsInItsField) {
    Stats s;
    s.connections_total = 1;
    s.connections_active = 2;
    s.connections_ws = 3;
    s.connections_tcp_fallback = 4;
    s.connections_cfproxy = 5;
    s.connections_fronting = 6;
    s.connections_bad = 7;
    s.connections_masked = 8;
    s.ws_errors = 9;
    s.pool_hits = 3;
    s.cf_pool_misses = 5;
    s.bytes_up = 1536;
    s.bytes_down = 1048576;
    EXPECT_EQ(s.summary(),
              "total=1 active=2 ws=3 tcp_fb=4 cf=5 front=6 bad=7 masked=8 err=9 pool=3/3 "
              "cf_pool=0/5 up=1.5KB down=1.0MB");
}

}  // namespace
}  // namespace quillmoor
