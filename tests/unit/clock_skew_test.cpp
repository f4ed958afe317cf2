/*
 * Checks when a clock-skew warning is due and how it reads. The first suite replays sightings
 * through one limiter per case, so an answer depends on the sightings before it. A flood of
 * addresses then tests the default cap, and the last suite compares whole warning texts. Times are
 * passed in as plain numbers, so no test has to wait.
 */
#include "clock_skew.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmoor {
namespace {

struct Sighting {
    std::string address;
    // In seconds; within a case the times never go back.
    double now;
    bool warns;
};

// One run of a limiter: its cap, the sightings in order and the answer expected for each.
struct LimiterCase {
    std::string name;
    std::size_t max_addresses;
    std::vector<Sighting> sightings;
    std::size_t remembered;  // addresses held after the last sighting
};

// GoogleTest finds this overload by argument type and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const LimiterCase& c, std::ostream* out) {
    *out << c.name;
}

class ClockSkewLimiterCases : public testing::TestWithParam<LimiterCase> {};

TEST_P(ClockSkewLimiterCases, WarnsOncePerMinutePerAddress) {
    const LimiterCase& c = GetParam();
    // A new limiter per case, so nothing remembered leaks from one case into the next.
    ClockSkewWarnings warnings(CLOCK_SKEW_WARN_INTERVAL, c.max_addresses);
    for (std::size_t i = 0; i < c.sightings.size(); ++i) {
        const Sighting& s = c.sightings[i];
        EXPECT_EQ(warnings.should_warn(s.address, s.now), s.warns)
            << "sighting " << i << ": " << s.address << " at " << s.now;
    }
    EXPECT_EQ(warnings.size(), c.remembered);
}

// The minute ends exactly at 60 s: 159.5 is silent after 100, while 160 warns. In
// ForgetsAddressesPastTheMinute the first address is 75 s old at 175 and is dropped, the second is
// 55 s old and stays, which leaves 2. With a cap of 2 the third address pushes out the first,
// which therefore warns again after only 4 s.
INSTANTIATE_TEST_SUITE_P(
    Limiter, ClockSkewLimiterCases,
    testing::Values(LimiterCase{"SameAddressWithinAMinute",
                                CLOCK_SKEW_MAX_ADDRESSES,
                                {{"203.0.113.5", 100, true}, {"203.0.113.5", 159.5, false}},
                                1},
                    // A sighting without a warning does not restart the minute.
                    LimiterCase{"SameAddressAfterAMinute",
                                CLOCK_SKEW_MAX_ADDRESSES,
                                {{"203.0.113.5", 100, true},
                                 {"203.0.113.5", 130, false},
                                 {"203.0.113.5", 160, true},
                                 {"203.0.113.5", 219, false}},
                                1},
                    LimiterCase{"TwoAddresses",
                                CLOCK_SKEW_MAX_ADDRESSES,
                                {{"203.0.113.5", 100, true},
                                 {"2001:db8::7", 100, true},
                                 {"203.0.113.5", 110, false},
                                 {"2001:db8::7", 110, false}},
                                2},
                    LimiterCase{"ForgetsAddressesPastTheMinute",
                                CLOCK_SKEW_MAX_ADDRESSES,
                                {{"203.0.113.5", 100, true},
                                 {"203.0.113.6", 120, true},
                                 {"203.0.113.7", 175, true}},
                                2},
                    LimiterCase{"DropsTheOldestPastTheCap",
                                2,
                                {{"203.0.113.5", 100, true},
                                 {"203.0.113.6", 101, true},
                                 {"203.0.113.7", 102, true},
                                 {"203.0.113.6", 103, false},
                                 {"203.0.113.7", 103, false},
                                 {"203.0.113.5", 104, true}},
                                2}),
    [](const testing::TestParamInfo<LimiterCase>& info) { return info.param.name; });

TEST(ClockSkewLimiter, DefaultCapHoldsUnderAFlood) {
    ClockSkewWarnings warnings;
    // All sightings share one time, so none grows old and only the cap can limit the memory. The
    // last 1000 still warn: a full limiter drops an address to make room instead of falling
    // silent.
    for (std::size_t i = 0; i < CLOCK_SKEW_MAX_ADDRESSES + 1000; ++i)
        EXPECT_TRUE(warnings.should_warn("10.0." + std::to_string(i), 100));
    EXPECT_EQ(warnings.size(), CLOCK_SKEW_MAX_ADDRESSES);
}

struct WarningTextCase {
    std::string name;
    // Negative when the client's clock is behind, positive when it is ahead; the text gives the
    // distance without a sign.
    std::int64_t skew_seconds;
    std::string text;
};

void PrintTo(const WarningTextCase& c, std::ostream* out) {
    *out << c.name;
}

class ClockSkewWarningTextCases : public testing::TestWithParam<WarningTextCase> {};

TEST_P(ClockSkewWarningTextCases, SaysHowFarAndWhichWay) {
    const WarningTextCase& c = GetParam();
    EXPECT_EQ(clock_skew_warning("203.0.113.5:51234", c.skew_seconds), c.text);
}

// The distance stays in seconds however large it is: a whole day reads as 86400 s.
INSTANTIATE_TEST_SUITE_P(
    WarningText, ClockSkewWarningTextCases,
    testing::Values(WarningTextCase{"Behind", -437,
                                    "[203.0.113.5:51234] fake TLS: client clock is 437 s behind "
                                    "this computer; set the device's clock"},
                    WarningTextCase{"Ahead", 300,
                                    "[203.0.113.5:51234] fake TLS: client clock is 300 s ahead of "
                                    "this computer; set the device's clock"},
                    WarningTextCase{"AheadByADay", 86400,
                                    "[203.0.113.5:51234] fake TLS: client clock is 86400 s ahead "
                                    "of this computer; set the device's clock"}),
    [](const testing::TestParamInfo<WarningTextCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillmoor
