// The connection check against loopback peers: the test gateway answering each DC's
// names as scripted (also playing Worker and Cloudflare-proxied domains by name), plain
// TCP DCs, and the command-line program's --check.
#include "connection_check.hpp"
#include "connection_check_report.hpp"
#include "engine_fixture.hpp"
#include "process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace quillmoor::test {
namespace {

// Runs the connection check against scripted loopback peers, both by calling run_connection_check
// in this process and by starting the proxy program with --check. ConnectionCheckTest takes the
// engine fixture's settings over into check_; each test then scripts the gateway's answers and
// sets the routes it wants before it starts the check. The in-process reports are read through
// row_of and cells_of, the program's through its exit status and output. One test also runs an
// engine beside the check, to compare its routing memory afterwards.
const std::string PROXY = QUILLMOOR_PROXY_BIN;

// quillmoor-proxy --check with every fallback address on loopback and `args`.
Finished check_with(std::vector<std::string> args) {
    // The flag goes to the front and the addresses to the end, so the caller's arguments stay
    // together between them. For DC 2 the added pair is --fallback-ip 2:127.0.0.52.
    args.insert(args.begin(), "--check");
    for (int dc : CHECKED_DCS)
        args.insert(args.end(), {"--fallback-ip", std::to_string(dc) + ":" + dc_address(dc)});
    return run_to_end(PROXY, args);
}

// The second name carries "-1" after the number: DC 4 gives kws4.web.telegram.org and
// kws4-1.web.telegram.org. The check reaches a media row through the second one.
std::string gateway_name(int dc, bool second) {
    return "kws" + std::to_string(dc) + (second ? "-1" : "") + ".web.telegram.org";
}

// The result refers into the report, so the report must outlive it and must not be a temporary.
const CheckRow& row_of(const CheckReport& report, int dc, bool media = false) {
    const auto row = std::ranges::find_if(
        report.rows, [&](const CheckRow& r) { return r.dc == dc && r.media == media; });
    // Without this a missing row would mean dereferencing the end iterator; the exception fails
    // the test and names the DC instead.
    if (row == report.rows.end()) throw std::out_of_range("no row for DC" + std::to_string(dc));
    return *row;
}

// Each row's cells, route by route, as the report prints them.
using Cells = std::map<std::string, std::vector<std::string>>;

// Cells keep the order of row.routes, which is what lets a test write a row as a plain list. A
// working route becomes the bare word "works" whatever cell_text gives for it, so only failures
// are compared by their text.
Cells cells_of(const CheckReport& report) {
    Cells cells;
    for (const CheckRow& row : report.rows)
        for (const RouteResult& result : row.routes)
            cells[row_label(row)].push_back(result.works() ? "works" : cell_text(result));
    return cells;
}

// Leaves check_ with direct addresses but no gateway, so that a test adds just the routes it is
// about.
class ConnectionCheckTest : public EngineTest {
protected:
    void SetUp() override {
        // The base must go first: it creates gateway_, which script_dc uses. It starts no engine,
        // so the check runs alone unless a test calls start_engine.
        EngineTest::SetUp();
        check_.config = settings_.config;
        // The fixture redirects DC 2 and DC 4 to the gateway. Left in place, they would give those
        // two gateway and media rows in tests that expect none.
        check_.config.dc_redirects.clear();
        // These addresses stay configured with nobody listening, so the direct route reads
        // "refused" until a test opens a TestTcpDc there.
        check_.dc_addresses = settings_.endpoints.dc_addresses;
        // A stalled peer costs its probe this whole time, so it sets how long the tests with Stall
        // take.
        check_.probe_timeout = 400ms;
    }

    // Both names of the DC answer alike, directly and fronted.
    void script_dc(int dc, peers::UpgradeAnswer answer) {
        // This changes the copy in check_ only. A test that starts the program has to pass the
        // same redirect as --dc-ip.
        check_.config.dc_redirects[dc] = GATEWAY_ADDRESS;
        for (bool second : {false, true}) gateway_->script(gateway_name(dc, second), {answer});
    }

    CheckSettings check_;
};

TEST_F(ConnectionCheckTest, EachGatewayAnswerIsItsDcsOutcome) {
    script_dc(1, peers::Accept{});
    script_dc(2, peers::Redirect{"https://elsewhere.test/"});
    script_dc(3, peers::Forbidden{});
    script_dc(4, peers::Stall{});
    script_dc(5, peers::Refuse{});
    peers::TestTcpDc dc3({dc_address(3)});

    const CheckReport report = run_connection_check(check_);

    // gateway, fronting, Worker, Cloudflare proxy, direct TCP
    const Cells expected = {
        {"DC1", {"works", "works", "-", "-", "refused"}},
        {"DC1 media", {"works", "works", "-", "-", "refused"}},
        {"DC2", {"refused 302", "refused 302", "-", "-", "refused"}},
        {"DC2 media", {"refused 302", "refused 302", "-", "-", "refused"}},
        {"DC3", {"refused 403", "refused 403", "-", "-", "works"}},
        {"DC3 media", {"refused 403", "refused 403", "-", "-", "works"}},
        {"DC4", {"timed out", "timed out", "-", "-", "refused"}},
        {"DC4 media", {"timed out", "timed out", "-", "-", "refused"}},
        {"DC5", {"reset", "reset", "-", "-", "refused"}},
        {"DC5 media", {"reset", "reset", "-", "-", "refused"}},
    };
    EXPECT_EQ(cells_of(report), expected) << check_report_json(report).dump(1);
    // DC 1 has a working gateway and uses it; DC 3 is refused there with 403 and falls through to
    // its TCP listener.
    EXPECT_EQ(row_of(report, 1).chosen(), Route::gateway);
    EXPECT_EQ(row_of(report, 1).result(Route::gateway).via, gateway_name(1, false));
    EXPECT_EQ(row_of(report, 1, true).result(Route::gateway).via, gateway_name(1, true));
    EXPECT_EQ(row_of(report, 3).chosen(), Route::tcp);
    // The status is 1 when some rows have a route and others have none; the tests below expect 0
    // when no row lacks one and 2 when no row has one.
    EXPECT_EQ(report.exit_status(), 1);
    // The failures here differ from DC to DC, and one gateway works, so no common cause is
    // reported.
    EXPECT_EQ(report.likely_cause(), LikelyCause::none);

    const std::string text = check_report_text(report);
    EXPECT_NE(text.find("DC1: gateway (kws1.web.telegram.org)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DC3: direct TCP (127.0.0.53:443)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DC4: no route works\n"), std::string::npos) << text;
    // DC1 and DC3 are absent from this list with their media rows, because a gateway or a TCP
    // route is enough for a row to count as working.
    EXPECT_NE(text.find("Some DCs have no working route: DC2 DC2 media DC4 DC4 media DC5 DC5 "
                        "media."),
              std::string::npos)
        << text;
}

TEST_F(ConnectionCheckTest, ACertificateForAnotherNameIsATlsFailureEverywhere) {
    // A fresh authority that the process was never told to trust. Verification therefore fails at
    // the issuer, whichever name the check asks for.
    const peers::TestCa untrusted;
    peers::GatewayOptions options;
    // An address the fixture's gateway does not hold, so both servers can listen at the same time.
    options.addresses = {"127.0.0.2"};
    peers::TestGateway impostor(untrusted, options);
    for (int dc : CHECKED_DCS) check_.config.dc_redirects[dc] = "127.0.0.2";
    // With direct addresses left in, the TCP column would hold refusals as well; without them TLS
    // failures are the only outcome with a peer behind it.
    check_.dc_addresses.clear();

    const CheckReport report = run_connection_check(check_);

    for (const CheckRow& row : report.rows) {
        for (Route route : {Route::gateway, Route::fronting}) {
            EXPECT_EQ(row.result(route).outcome, RouteOutcome::tls_failure) << row_label(row);
            EXPECT_NE(row.result(route).detail.find("certificate verify failed"), std::string::npos)
                << row.result(route).detail;
        }
    }
    EXPECT_EQ(report.exit_status(), 2);
    EXPECT_EQ(report.likely_cause(), LikelyCause::tls_intercepted);
    EXPECT_NE(check_report_text(report).find("something on this network intercepts TLS"),
              std::string::npos);
}

// One behaviour of the Worker and the route that each DC must end up with because of it.
struct FallbackCase {
    const char* name;
    peers::UpgradeAnswer worker;
    std::map<int, std::string> chosen;  // DC -> route label, absent for none
    int exit_status;
};
// GoogleTest finds this function by its name and prints the case with it; otherwise a failure
// would show the raw bytes of the struct.
void PrintTo(const FallbackCase& c, std::ostream* out) {
    *out << c.name;
}

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class FallbackRoutes : public ConnectionCheckTest,
                       public testing::WithParamInterface<FallbackCase> {};

// A Cloudflare domain that passes DC 1 and DC 3 only, behind a Worker that works or not.
TEST_P(FallbackRoutes, TakeTheFirstThatWorksInTheEnginesOrder) {
    const FallbackCase& c = GetParam();
    // Answers the names that have no script of their own. That is why kws2.cf1.test gives the 403
    // expected for DC 2 below.
    gateway_->script_default({peers::Forbidden{}});
    gateway_->script("kws1.cf1.test", {peers::Accept{}});
    gateway_->script("kws3.cf1.test", {peers::Accept{}});
    gateway_->script("w1.worker.test", {c.worker});
    check_.config.fallback_cfproxy = true;
    check_.cfproxy_domains = {"cf1.test"};
    check_.config.cfproxy_worker_domains = {"w1.worker.test"};

    const CheckReport report = run_connection_check(check_);

    // A DC without a route gets no entry, so comparing the maps also checks which DCs are left
    // with nothing.
    std::map<int, std::string> chosen;
    for (const CheckRow& row : report.rows) {
        EXPECT_FALSE(row.media) << "no DC has a gateway here";
        // Holds in both cases: the Cloudflare proxy is probed and reported even where the Worker
        // works and is chosen before it.
        EXPECT_EQ(row.result(Route::cfproxy).works(), row.dc == 1 || row.dc == 3) << row.dc;
        if (const auto route = row.chosen()) chosen[row.dc] = route_label(*route);
    }
    EXPECT_EQ(chosen, c.chosen) << check_report_text(report);
    EXPECT_EQ(report.exit_status(), c.exit_status);
    EXPECT_EQ(row_of(report, 2).result(Route::cfproxy).http_status, 403);
    EXPECT_EQ(row_of(report, 1).result(Route::cfproxy).via, "kws1.cf1.test");
}

// A working Worker is chosen for all five DCs, also for 1 and 3 where the Cloudflare proxy works
// too, and the status is 0. When it refuses, 1 and 3 move to the Cloudflare proxy while 2, 4 and 5
// have nothing, and the status is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackRoutes,
    testing::Values(
        FallbackCase{"WorkerWorks",
                     peers::Accept{},
                     {{1, "Worker"}, {2, "Worker"}, {3, "Worker"}, {4, "Worker"}, {5, "Worker"}},
                     0},
        FallbackCase{"WorkerRefuses",
                     peers::Forbidden{},
                     {{1, "Cloudflare proxy"}, {3, "Cloudflare proxy"}},
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionCheckTest, EveryRouteTimingOutEndsWithinItsBound) {
    gateway_->script_default({peers::Stall{}});
    for (int dc : CHECKED_DCS) check_.config.dc_redirects[dc] = GATEWAY_ADDRESS;
    check_.config.fallback_cfproxy = true;
    check_.cfproxy_domains = {"cf1.test", "cf2.test"};
    check_.config.cfproxy_worker_domains = {"w1.worker.test", "w2.worker.test"};
    // Without DC addresses the Worker route is expected as not configured too, although two Worker
    // domains are set above.
    check_.dc_addresses.clear();
    check_.probe_timeout = 300ms;
    // Four at a time, 25 probes need seven rounds, as the 25th is alone in the last: 7 times 300
    // ms is 2100 ms.
    check_.concurrency = 4;

    const auto started = std::chrono::steady_clock::now();
    const CheckReport report = run_connection_check(check_);
    const auto took = std::chrono::steady_clock::now() - started;

    // 10 rows without fallback addresses: 10 gateway, 10 fronting and 5 Cloudflare probes
    // in 25 / 4 rounds of 300 ms: 2.1 s. Recorded, not asserted.
    RecordProperty(
        "check_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    for (const CheckRow& row : report.rows)
        for (Route route : ROUTES)
            EXPECT_EQ(row.result(route).outcome, route == Route::tcp || route == Route::worker
                                                     ? RouteOutcome::not_configured
                                                     : RouteOutcome::timed_out)
                << row_label(row) << " " << route_label(route);
    EXPECT_EQ(report.exit_status(), 2);
    // Not one peer answered on a configured route, which is what sets this cause apart from
    // intercepted TLS.
    EXPECT_EQ(report.likely_cause(), LikelyCause::no_network);
}

TEST_F(ConnectionCheckTest, AStopEndsEveryProbeAtOnce) {
    gateway_->script_default({peers::Stall{}});
    for (int dc : CHECKED_DCS) check_.config.dc_redirects[dc] = GATEWAY_ADDRESS;
    // Far longer than a test may run, so only the stop can end the probes.
    check_.probe_timeout = std::chrono::hours(1);
    // Two probes fill both places, so the others are still waiting for their turn when the stop
    // comes.
    check_.concurrency = 2;

    std::stop_source stop;
    CheckReport report;
    std::thread check([&] { report = run_connection_check(check_, stop.get_token()); });
    ASSERT_TRUE(gateway_->wait_for_requests(2, 10s));
    stop.request_stop();
    // The other thread writes the report; it may be read only after this join.
    check.join();

    // Covers the probes that never got a place as well: they too are reported as timed out.
    for (const CheckRow& row : report.rows)
        EXPECT_EQ(row.result(Route::gateway).outcome, RouteOutcome::timed_out) << row_label(row);
}

TEST_F(ConnectionCheckTest, LeavesTheEnginesRoutingMemoryAsItWas) {
    // Has to precede start_engine, which builds the engine from settings_ as they are at that
    // moment.
    settings_.config.fallback_cfproxy = true;
    settings_.config.cfproxy_user_domains = {"cf1.test"};
    start_engine();
    script_dc(2, peers::Redirect{"https://elsewhere.test/"});
    script_dc(4, peers::Stall{});
    check_.config = settings_.config;
    check_.config.dc_redirects = {{2, GATEWAY_ADDRESS}, {4, GATEWAY_ADDRESS}};

    const CheckReport report = run_connection_check(check_);
    // The engine's thread owns the routing memory, so it must have ended before the expectations
    // below read it.
    stop_engine();

    // Proves that the probes did meet a redirect and a timeout. Without such failures an empty
    // memory would show nothing.
    ASSERT_EQ(row_of(report, 2).result(Route::gateway).http_status, 302);
    ASSERT_EQ(row_of(report, 4).result(Route::gateway).outcome, RouteOutcome::timed_out);
    EXPECT_TRUE(routing().blacklist().empty());
    EXPECT_FALSE(cooling_down("2"));
    EXPECT_FALSE(cooling_down("4"));
    EXPECT_FALSE(address_barred(GATEWAY_ADDRESS));
    EXPECT_FALSE(fronting());
}

// --- quillmoor-proxy --check ---

struct CliCheckCase {
    const char* name;
    // Added after the arguments that all cases share.
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> routes;  // "DC<n>[ media]" -> chosen route, or null
};
void PrintTo(const CliCheckCase& c, std::ostream* out) {
    *out << c.name;
}

class CliCheck : public ConnectionCheckTest, public testing::WithParamInterface<CliCheckCase> {};

// Runs the program as a child process, which shares nothing with check_ and meets only the peers'
// answers and its own arguments.
TEST_P(CliCheck, PrintsTheTableAsJsonAndExitsWithTheVerdict) {
    const CliCheckCase& c = GetParam();
    script_dc(1, peers::Accept{});
    script_dc(2, peers::Forbidden{});
    gateway_->script("w1.worker.test", {peers::Accept{}});
    // Neither secret nor listener: a bad secret is no matter, and the port stays free.
    std::vector<std::string> args = {"--json", "--secret", "nothex", "--no-cfproxy"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const Finished run = check_with(args);

    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Parsing throws on anything that is not JSON, so a stray line on standard output fails the
    // test.
    const auto json = nlohmann::json::parse(run.out);
    std::map<std::string, std::string> routes;
    for (const auto& row : json["rows"]) {
        const std::string label = "DC" + std::to_string(row["dc"].get<int>()) +
                                  (row["media"].get<bool>() ? " media" : "");
        routes[label] = row["route"].is_null() ? "null" : row["route"].get<std::string>();
    }
    // Comparing whole maps also checks which rows exist: a media row appears only for a DC that
    // --dc-ip names.
    EXPECT_EQ(routes, c.routes) << run.out;
    EXPECT_EQ(json["status"], c.status);
}

// DC 1's gateway accepts in all three cases, yet it carries DC 1 only in the first, where --dc-ip
// names it. DC 2's gateway refuses throughout, so its rows need the Worker or stay null.
INSTANTIATE_TEST_SUITE_P(Cases, CliCheck,
                         testing::Values(CliCheckCase{"OneGatewayWorks",
                                                      {"--dc-ip", "1:127.0.0.1", "--dc-ip",
                                                       "2:127.0.0.1"},
                                                      1,
                                                      {{"DC1", "gateway"},
                                                       {"DC1 media", "gateway"},
                                                       {"DC2", "null"},
                                                       {"DC2 media", "null"},
                                                       {"DC3", "null"},
                                                       {"DC4", "null"},
                                                       {"DC5", "null"}}},
                                         CliCheckCase{"AWorkerCarriesEveryDc",
                                                      {"--dc-ip", "2:127.0.0.1",
                                                       "--cfproxy-worker-domain", "w1.worker.test"},
                                                      0,
                                                      {{"DC1", "worker"},
                                                       {"DC2", "worker"},
                                                       {"DC2 media", "worker"},
                                                       {"DC3", "worker"},
                                                       {"DC4", "worker"},
                                                       {"DC5", "worker"}}},
                                         CliCheckCase{"NothingWorks",
                                                      {"--dc-ip", "2:127.0.0.1"},
                                                      2,
                                                      {{"DC1", "null"},
                                                       {"DC2", "null"},
                                                       {"DC2 media", "null"},
                                                       {"DC3", "null"},
                                                       {"DC4", "null"},
                                                       {"DC5", "null"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionCheckTest, CliPrintsTheTableAndTheVerdictForPeople) {
    script_dc(2, peers::Accept{});
    const Finished run = check_with({"--no-cfproxy", "--dc-ip", "2:127.0.0.1"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("DC2: gateway (kws2.web.telegram.org)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("DC1: no route works\n"), std::string::npos) << run.out;
    // DC 2 works under both names, and the other DCs have no gateway and so no media row, which
    // leaves four plain names.
    EXPECT_NE(run.out.find("Some DCs have no working route: DC1 DC3 DC4 DC5."), std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace quillmoor::test
