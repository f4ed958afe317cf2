// What the routing memory advises after a run of outcomes: the blacklist, the
// cooldowns of DC keys and addresses, fronting, and successes clearing them.
#include "routing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

using Way = RoutingMemory::Way;
using Verdict = RoutingMemory::Verdict;

// Both addresses come from a range reserved for documentation. The memory only compares them as
// strings, and nothing here connects.
constexpr const char* ADDRESS = "192.0.2.1";
constexpr const char* OTHER_ADDRESS = "192.0.2.2";

// One thing that happened to the memory at a time (monotonic seconds).
struct Event {
    // Handed to the memory as "now". No clock is read, so a case can jump an hour or 1e9 seconds
    // at no cost.
    double at;
    std::function<void(RoutingMemory&, double now)> apply;
};

// Builds the event of a failed connection, with one outcome for each gateway name tried. The
// verdict is compared only when a case passes one, so cases about the later plan can leave it out.
Event failed(double at, std::string dc_key, std::string address, std::vector<Outcome> outcomes,
             std::optional<Verdict> expected = std::nullopt) {
    // Captures by value, because the event is stored in the test parameters and runs long after
    // these arguments are gone.
    return {at, [=](RoutingMemory& memory, double now) {
                const Verdict verdict = memory.failed(dc_key, address, outcomes, now);
                if (expected) {
                    EXPECT_EQ(verdict, *expected);
                }
            }};
}
// The time is dropped: connected() takes none, so what a success clears does not depend on when it
// comes.
Event connected(double at, std::string dc_key, std::string address) {
    return {at, [=](RoutingMemory& memory, double) { memory.connected(dc_key, address); }};
}
Event fronting(double at, bool worked) {
    return {at, [=](RoutingMemory& memory, double now) { memory.fronting_worked(worked, now); }};
}

struct Question {
    std::string dc_key;
    std::string address;
    // Decides whether a timed-out address is passed over: with a CF route the plan falls back,
    // without one the gateway is still tried.
    bool cf_route_configured;
    double at;
};

// Events are applied in the order listed, so they should be listed by rising time. The last three
// fields are the plan expected for the question.
struct MemoryCase {
    const char* name;
    std::vector<Event> events;
    Question question;
    Way way;
    bool fronting;
    bool short_timeout;
};

// Found by googletest through the namespace. Without it a failing case would be printed as raw
// bytes.
void PrintTo(const MemoryCase& c, std::ostream* out) {
    *out << c.name;
}

class RoutingMemoryPlans : public testing::TestWithParam<MemoryCase> {};

// Plays the events into a fresh memory and asks for a single plan, so no case depends on another.
// The three answers are checked apart because they vary independently: a key can be cooling down
// while its address is barred, which gives a fallback and a short timeout together.
TEST_P(RoutingMemoryPlans, FollowTheOutcomes) {
    const MemoryCase& c = GetParam();
    RoutingMemory memory;
    for (const Event& event : c.events) event.apply(memory, event.at);
    const Question& q = c.question;
    const auto plan = memory.plan(q.dc_key, q.address, q.cf_route_configured, q.at);
    EXPECT_EQ(plan.way, c.way);
    EXPECT_EQ(plan.fronting, c.fronting);
    EXPECT_EQ(plan.short_timeout, c.short_timeout);
}

const Outcome REDIRECTED = Outcome::redirected;
const Outcome REFUSED = Outcome::refused;
const Outcome TIMED_OUT = Outcome::timed_out;

// The paired cases fix each period as ending exactly on its last second: a cooldown from 0 holds
// at 59.9 and is over at 60, an address bar holds at 3599 and is over at 3600, fronting holds at
// 1799 and is over at 1800. A failure at 50 after a success at 30 still counts at 100, since its
// own minute runs to 110. An empty outcome list must give a cooldown, although "all were
// redirects" is trivially true of it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RoutingMemoryPlans,
    testing::Values(
        MemoryCase{"NothingYet", {}, {"2", ADDRESS, true, 0}, Way::gateway, false, false},
        MemoryCase{"AllRedirectsBlacklistForGood",
                   {failed(0, "4", ADDRESS, {REDIRECTED, REDIRECTED}, Verdict::blacklisted)},
                   {"4", ADDRESS, false, 1e9},
                   Way::fallback_blacklisted,
                   false,
                   false},
        MemoryCase{"TheMediaTwinIsAKeyOfItsOwn",
                   {failed(0, "4", ADDRESS, {REDIRECTED, REDIRECTED})},
                   {"4m", ADDRESS, false, 1},
                   Way::gateway,
                   false,
                   false},
        MemoryCase{
            "RedirectThenRefusalOnlyCoolsDown",
            {failed(0, "2", ADDRESS, {REDIRECTED, REFUSED}, Verdict::cooldown_after_redirect)},
            {"2", ADDRESS, true, 59},
            Way::gateway,
            false,
            true},
        MemoryCase{"RefusalsCoolTheKeyForAMinute",
                   {failed(0, "2", ADDRESS, {REFUSED, REFUSED}, Verdict::cooldown)},
                   {"2", ADDRESS, true, 59.9},
                   Way::gateway,
                   false,
                   true},
        MemoryCase{"TheCooldownEndsAfterAMinute",
                   {failed(0, "2", ADDRESS, {REFUSED, REFUSED})},
                   {"2", ADDRESS, true, 60},
                   Way::gateway,
                   false,
                   false},
        MemoryCase{"AFailedFrontedAttemptAloneCoolsDown",
                   {failed(0, "2", ADDRESS, {}, Verdict::cooldown)},
                   {"2", ADDRESS, true, 1},
                   Way::gateway,
                   false,
                   true},
        MemoryCase{"ATimeoutBarsTheAddressWhileACfRouteExists",
                   {failed(0, "2", ADDRESS, {TIMED_OUT})},
                   {"4", ADDRESS, true, 3599},
                   Way::fallback_address_timed_out,
                   false,
                   false},
        MemoryCase{"WithoutACfRouteTheBarredAddressIsTriedWithTheShortTimeout",
                   {failed(0, "2", ADDRESS, {TIMED_OUT})},
                   {"2", ADDRESS, false, 10},
                   Way::gateway,
                   false,
                   true},
        MemoryCase{"TheBarEndsAfterAnHour",
                   {failed(0, "2", ADDRESS, {TIMED_OUT})},
                   {"4", ADDRESS, true, 3600},
                   Way::gateway,
                   false,
                   false},
        MemoryCase{"TheBarIsTheAddresssOnly",
                   {failed(0, "2", ADDRESS, {TIMED_OUT})},
                   {"4", OTHER_ADDRESS, true, 1},
                   Way::gateway,
                   false,
                   false},
        MemoryCase{
            "ARedirectThenATimeoutBarsWithoutBlacklisting",
            {failed(0, "2", ADDRESS, {REDIRECTED, TIMED_OUT}, Verdict::cooldown_after_redirect)},
            {"2", ADDRESS, true, 1},
            Way::fallback_address_timed_out,
            false,
            true},
        MemoryCase{"ASuccessClearsTheKeysCooldownAndTheAddresssBar",
                   {failed(0, "2", ADDRESS, {TIMED_OUT}), connected(5, "2", ADDRESS)},
                   {"2", ADDRESS, true, 6},
                   Way::gateway,
                   false,
                   false},
        MemoryCase{"ASuccessLeavesTheBlacklistAlone",
                   {failed(0, "4", ADDRESS, {REDIRECTED, REDIRECTED}), connected(5, "4", ADDRESS)},
                   {"4", ADDRESS, false, 6},
                   Way::fallback_blacklisted,
                   false,
                   false},
        MemoryCase{"AFailureAfterASuccessStartsANewMinute",
                   {failed(0, "2", ADDRESS, {REFUSED}), connected(30, "2", ADDRESS),
                    failed(50, "2", ADDRESS, {REFUSED})},
                   {"2", ADDRESS, true, 100},
                   Way::gateway,
                   false,
                   true},
        MemoryCase{"FrontingThatWorkedHoldsForHalfAnHourForEveryKey",
                   {fronting(0, true)},
                   {"4m", OTHER_ADDRESS, true, 1799},
                   Way::gateway,
                   true,
                   false},
        MemoryCase{"FrontingEndsAfterHalfAnHour",
                   {fronting(0, true)},
                   {"2", ADDRESS, true, 1800},
                   Way::gateway,
                   false,
                   false},
        MemoryCase{"AFailedFrontingTurnsItOffAtOnce",
                   {fronting(0, true), fronting(10, false)},
                   {"2", ADDRESS, true, 11},
                   Way::gateway,
                   false,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether to go on to the next gateway name depends on who is connecting. After a refusal a
// session tries the next name but the pool does not; after a redirect both do; after a timeout
// neither does.
TEST(GatewayNames, ARedirectMovesEveryoneOnATimeoutNobody) {
    struct Row {
        Outcome outcome;
        // The expected answers for Connector::session and Connector::pool.
        bool session, pool;
    };
    const Row rows[] = {
        {Outcome::redirected, true, true},
        {Outcome::refused, true, false},
        {Outcome::timed_out, false, false},
        {Outcome::connected, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tries_next_name(row.outcome, Connector::session), row.session);
        EXPECT_EQ(tries_next_name(row.outcome, Connector::pool), row.pool);
    }
}

// A single redirect is enough to blacklist when it is the only outcome. "2" is expected ahead of
// "4m" although "4m" failed first, so the list does not follow the order of the failures.
TEST(RoutingMemoryBlacklist, ListsTheKeysForTheStatistics) {
    RoutingMemory memory;
    memory.failed("4m", ADDRESS, std::vector{REDIRECTED, REDIRECTED}, 0);
    memory.failed("2", ADDRESS, std::vector{REDIRECTED}, 0);
    EXPECT_EQ(memory.blacklist(), (std::vector<std::string>{"2", "4m"}));
}

}  // namespace
}  // namespace quillmoor
