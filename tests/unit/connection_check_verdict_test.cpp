// The verdict over a check's table: exit status and likely cause, from tables made by hand.
#include "connection_check.hpp"
#include "connection_check_report.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmoor {
namespace {

using O = RouteOutcome;

// One row per DC 1..n, every route of a row given in ROUTES order.
CheckReport report_of(const std::vector<std::array<O, 5>>& rows) {
    // DC numbers follow from the position of a row, starting at 1. Only the outcomes are filled
    // in; the other fields keep their defaults until a test sets them.
    CheckReport report;
    int dc = 0;
    for (const auto& outcomes : rows) {
        CheckRow row;
        row.dc = ++dc;
        for (std::size_t i = 0; i < outcomes.size(); ++i) row.routes[i].outcome = outcomes[i];
        report.rows.push_back(row);
    }
    return report;
}

constexpr O NC = O::not_configured;

// The exit status is 0 when each DC has a working route, 1 when only some have one and 2 when none
// has.
struct VerdictCase {
    const char* name;
    std::vector<std::array<O, 5>> rows;  // gateway, fronting, Worker, Cloudflare proxy, TCP
    int exit_status;
    LikelyCause cause;
};
// Lets GoogleTest name the case in a failure instead of dumping its tables.
void PrintTo(const VerdictCase& c, std::ostream* out) {
    *out << c.name;
}

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, ExitStatusAndLikelyCause) {
    const VerdictCase& c = GetParam();
    const CheckReport report = report_of(c.rows);
    EXPECT_EQ(report.exit_status(), c.exit_status);
    EXPECT_EQ(report.likely_cause(), c.cause);
    // Compares two booleans, so it checks both directions: a real cause has a text, and "none" has
    // an empty one.
    EXPECT_EQ(cause_text(c.cause).empty(), c.cause == LikelyCause::none);
}

// One working route is enough for a DC, whatever its other routes did. Failed lookups point to DNS
// only if the routes by address were refused or reset, which shows that the network answers; when
// those time out too, the cause is no_network. The TLS verdict holds although one name was not
// resolved and the TCP routes failed otherwise. A table with nothing configured counts as no DC
// working.
INSTANTIATE_TEST_SUITE_P(
    Tables, Verdict,
    testing::Values(
        VerdictCase{
            "EveryDcWorks",
            {{O::works, O::works, NC, NC, O::refused}, {NC, NC, NC, O::timed_out, O::works}},
            0,
            LikelyCause::none},
        VerdictCase{
            "SomeDcWorks",
            {{O::works, O::timed_out, NC, NC, O::refused}, {NC, NC, NC, O::reset, O::reset}},
            1,
            LikelyCause::none},
        VerdictCase{"EverythingTimesOut",
                    {{O::timed_out, O::timed_out, O::timed_out, O::timed_out, O::failed},
                     {NC, NC, O::timed_out, O::timed_out, O::timed_out}},
                    2,
                    LikelyCause::no_network},
        VerdictCase{"NamesFailWhileAddressesAnswer",
                    {{O::refused, O::refused, O::not_resolved, O::not_resolved, O::refused},
                     {NC, NC, O::not_resolved, O::not_resolved, O::reset}},
                    2,
                    LikelyCause::dns_failing},
        VerdictCase{"NamesFailAndAddressesAreSilent",
                    {{O::timed_out, O::timed_out, O::not_resolved, O::not_resolved, O::timed_out}},
                    2,
                    LikelyCause::no_network},
        VerdictCase{"EveryTlsPeerFailsToVerify",
                    {{O::tls_failure, O::tls_failure, O::tls_failure, O::tls_failure, O::refused},
                     {NC, NC, O::tls_failure, O::not_resolved, O::timed_out}},
                    2,
                    LikelyCause::tls_intercepted},
        VerdictCase{"EveryConnectionIsReset",
                    {{O::reset, O::reset, O::reset, O::reset, O::reset}},
                    2,
                    LikelyCause::everything_reset},
        VerdictCase{"MixedFailuresPointToNoOneCause",
                    {{O::refused, O::timed_out, NC, O::tls_failure, O::reset}},
                    2,
                    LikelyCause::none},
        VerdictCase{"NothingConfigured", {{NC, NC, NC, NC, NC}}, 2, LikelyCause::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckReportJson, NamesEveryRouteAndTheChosenOne) {
    // The Cloudflare proxy is the only route that works, so it is the chosen one and the status is
    // 0 although two other routes failed.
    CheckReport report = report_of({{O::refused, NC, NC, O::works, O::timed_out}});
    // Set on a refused route: the HTTP status is reported even if the route was not usable.
    report.rows[0].routes[0].http_status = 403;
    report.rows[0].routes[3].via = "kws1.cf1.test";
    const auto json = check_report_json(report);
    EXPECT_EQ(json["rows"][0]["route"], "cfproxy");
    EXPECT_EQ(json["rows"][0]["routes"]["gateway"]["http_status"], 403);
    // The outcome is written as words with a space, not as the name of the enumerator.
    EXPECT_EQ(json["rows"][0]["routes"]["fronting"]["outcome"], "not configured");
    EXPECT_EQ(json["rows"][0]["routes"]["cfproxy"]["via"], "kws1.cf1.test");
    EXPECT_EQ(json["status"], 0);
    EXPECT_EQ(json["likely_cause"], "none");
}

}  // namespace
}  // namespace quillmoor
