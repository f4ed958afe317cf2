// The connectivity tests against scripted TLS servers on loopback, one per address
// on port 443, and the texts of their result boxes.
#include "connectivity.hpp"

#include <cerrno>
#include <chrono>
#include <ostream>
#include <set>
#include <system_error>

#include <openssl/evp.h>

#include "test_ca.hpp"
#include "ui_fixture.hpp"
#include "upgrade_request.hpp"
#include "upgrade_test_server.hpp"

namespace quillmoor {

// Readable failure messages.
static void PrintTo(const ProbeOutcome& outcome, std::ostream* out) {
    *out << (outcome.ok ? "success" : "failed(\"" + outcome.failure + "\")");
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stay in quillmoor with
// the printed types and not in the test namespace below.
static void PrintTo(const ResultText& text, std::ostream* out) {
    *out << "{title: \"" << text.title << "\", message: \"" << text.message << "\"}";
}

namespace test {
namespace {

using peers::ScriptedAnswer;
using peers::SeenUpgrade;
using peers::UpgradeScript;
using peers::UpgradeTestServer;

// Only a peer that leaves its answer unfinished should run into this limit, and a test with such a
// peer takes at least this long.
constexpr std::chrono::milliseconds SHORT_TIMEOUT{300};
const std::string CFPROXY = "Cloudflare proxy";
const std::set<int> ALL_DCS(CFPROXY_TEST_DCS.begin(), CFPROXY_TEST_DCS.end());
// A failed probe reports the status line without its line ending, so this text serves both as the
// answer sent and as the failure expected.
const std::string FORBIDDEN_STATUS = "HTTP/1.1 403 Forbidden";

// --- answers ---

ScriptedAnswer upgrade(const SeenUpgrade& request) {
    // The answer is built from the request itself, because the accept value of a WebSocket
    // handshake is derived from the key the client sent.
    return {peers::switching_protocols(peers::parse_request(request.head))};
}
ScriptedAnswer forbidden(const SeenUpgrade&) {
    return {FORBIDDEN_STATUS + "\r\n\r\n"};
}
ScriptedAnswer unavailable(const SeenUpgrade&) {
    return {"HTTP/1.1 503 Service Unavailable\r\n\r\n"};
}
ScriptedAnswer status_only(const SeenUpgrade&) {
    // The header block lacks its closing empty line, and false keeps the connection open. The
    // client goes on waiting and ends with "timed out", where a closed connection would give
    // another failure.
    return {"HTTP/1.1 101 Switching Protocols\r\n", false};
}
ScriptedAnswer hang_up(const SeenUpgrade&) {
    // Sends nothing and closes, which a probe reports as "no response".
    return {""};
}

// Answers by TLS server name; names not listed are upgraded.
UpgradeScript per_server_name(std::map<std::string, UpgradeScript> answers) {
    // The map moves into the closure, since the script is called long after this function has
    // returned.
    return [answers = std::move(answers)](const SeenUpgrade& request) {
        const auto found = answers.find(request.server_name);
        return found == answers.end() ? upgrade(request) : found->second(request);
    };
}

// Upgrades the requests to kws{dc}.… for the DCs in `dcs`; the others get `refusal`.
UpgradeScript upgrading(std::set<int> dcs, UpgradeScript refusal = forbidden) {
    return [dcs = std::move(dcs), refusal = std::move(refusal)](const SeenUpgrade& request) {
        // Dropping "kws" leaves the number in front: "kws203.a.auto.test" becomes
        // "203.a.auto.test", and stoi stops at the dot with 203. A name without a number there
        // makes stoi throw, so this script fits only the kws names.
        return dcs.contains(std::stoi(request.server_name.substr(3))) ? upgrade(request)
                                                                      : refusal(request);
    };
}

// --- results ---

// The six DCs: those in `passing` succeed, the others fail with `failure`.
DcResults results(const std::set<int>& passing, const std::string& failure = FORBIDDEN_STATUS) {
    // The result has an entry for each DC under test, as comparisons cover the whole map, failure
    // texts included. With {2, 4} passing, the entries for 1, 3, 5 and 203 hold the failure.
    DcResults expected;
    for (const int dc : CFPROXY_TEST_DCS)
        expected[dc] =
            passing.contains(dc) ? ProbeOutcome::success() : ProbeOutcome::failed(failure);
    return expected;
}

// "server name | Host | path" of each request the server read.
std::vector<std::string> described(const std::vector<SeenUpgrade>& seen) {
    // The lines keep the order in which the server saw the requests, so comparing them also checks
    // the order of the probes.
    std::vector<std::string> lines;
    for (const SeenUpgrade& request : seen) {
        const peers::UpgradeRequest parsed = peers::parse_request(request.head);
        lines.push_back(request.server_name + " | " + parsed.header("host") + " | " + parsed.path);
    }
    return lines;
}

bool is_base64_of_16_bytes(const std::string& key) {
    // Sixteen bytes take 24 base64 characters, the last two of them padding. The length is checked
    // first because the decoder below is told to read 24 characters.
    if (key.size() != 24) return false;
    unsigned char bytes[18];
    // EVP_DecodeBlock counts padding as zero bytes, so a valid key gives 18 and not 16. The number
    // alone does not show where the padding was.
    if (EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(key.data()), 24) != 18)
        return false;
    // Encoding just the first 16 bytes gives the one proper spelling, with "==" at its end, so a
    // key that carries 17 or 18 bytes differs here. The encoder also writes a terminating zero,
    // which falls on the string's own terminator.
    std::string again(24, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()), bytes, 16);
    return again == key;
}

class ConnectivityTest : public UiTest {
protected:
    // A wildcard covers exactly one label, so "*.a.auto.test" fits kws1.a.auto.test but not
    // a.auto.test itself.
    const peers::TestCa& ca_ = peers::trusted_test_ca(
        {"*.a.auto.test", "*.b.auto.test", "*.c.auto.test", "w1.worker.test"});
};

// --- probes ---

TEST_F(ConnectivityTest, CfproxyDomainWhoseSixNamesUpgradeIsAllGood) {
    UpgradeTestServer server(ca_, "127.0.0.42", upgrade);

    const DomainResults tested = run_cfproxy_multi_test(texts_, {"b.auto.test"}, SHORT_TIMEOUT);

    EXPECT_EQ(tested, (DomainResults{{"b.auto.test", results(ALL_DCS)}}));
    // The expected requests follow the order of CFPROXY_TEST_DCS, one for each DC, with the same
    // name used for TLS and for the Host header.
    std::vector<std::string> expected_requests;
    for (const int dc : CFPROXY_TEST_DCS) {
        const std::string name = "kws" + std::to_string(dc) + ".b.auto.test";
        expected_requests.push_back(name + " | " + name + " | /apiws");
    }
    EXPECT_EQ(described(server.seen()), expected_requests);
    EXPECT_EQ(multi_connectivity_results_text(texts_, CFPROXY, tested),
              (ResultText{"Cloudflare proxy: all good", "b.auto.test: all 6 DCs respond."}));
}

TEST_F(ConnectivityTest, WorkerDomainRefusingOneDcIsPartlyWorking) {
    // A worker domain has one name for all DCs, so the script cannot go by server name and picks
    // DC203 out by the end of the path.
    UpgradeTestServer server(ca_, "127.0.0.21", [](const SeenUpgrade& request) {
        return peers::parse_request(request.head).path.ends_with("&dc=203&media=0")
                   ? forbidden(request)
                   : upgrade(request);
    });

    const DomainResults tested = run_cfworker_multi_test(texts_, {"w1.worker.test"}, SHORT_TIMEOUT);

    EXPECT_EQ(tested, (DomainResults{{"w1.worker.test", results({1, 2, 3, 4, 5})}}));
    EXPECT_EQ(described(server.seen()),
              (std::vector<std::string>{
                  "w1.worker.test | w1.worker.test | /apiws?dst=149.154.175.50&dc=1&media=0",
                  "w1.worker.test | w1.worker.test | /apiws?dst=149.154.167.51&dc=2&media=0",
                  "w1.worker.test | w1.worker.test | /apiws?dst=149.154.175.100&dc=3&media=0",
                  "w1.worker.test | w1.worker.test | /apiws?dst=149.154.167.91&dc=4&media=0",
                  "w1.worker.test | w1.worker.test | /apiws?dst=149.154.171.5&dc=5&media=0",
                  "w1.worker.test | w1.worker.test | /apiws?dst=91.105.192.100&dc=203&media=0",
              }));
    // The text for several domains names the failing DCs without their reasons, unlike the one for
    // a single domain.
    EXPECT_EQ(multi_connectivity_results_text(texts_, "Cloudflare Worker", tested),
              (ResultText{"Cloudflare Worker: partly working",
                          "w1.worker.test\nWorking: DC1, DC2, DC3, DC4, DC5\nFailing: DC203"}));
}

TEST_F(ConnectivityTest, RequestIsOneUpgradeWithAFreshKey) {
    UpgradeTestServer server(ca_, "127.0.0.41", upgrade);

    // The first case gives a different name to each role: it connects to kws2, asks TLS for kws4
    // and sends front.test as Host. Mixing up two of them would show in the checks below. The
    // second case is there to supply another key.
    const DcResults tested = run_connectivity_test(
        texts_,
        {{2, "kws2.a.auto.test", "kws4.a.auto.test", "front.test", "/apiws?probe=1"},
         {3, "kws3.a.auto.test", "kws3.a.auto.test", "kws3.a.auto.test", "/apiws"}},
        SHORT_TIMEOUT);

    EXPECT_EQ(tested, (DcResults{{2, ProbeOutcome::success()}, {3, ProbeOutcome::success()}}));
    const std::vector<SeenUpgrade> seen = server.seen();
    // An assertion, because the lines below index both requests.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].server_name, "kws4.a.auto.test");
    const std::string key = peers::parse_request(seen[0].head).header("sec-websocket-key");
    // The whole head is compared, so the order of the headers and their spelling count too. The
    // key is random and is therefore taken from the request and checked on its own.
    EXPECT_EQ(seen[0].head,
              "GET /apiws?probe=1 HTTP/1.1\r\n"
              "Host: front.test\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: " +
                  key +
                  "\r\n"
                  "Sec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Protocol: binary\r\n"
                  "\r\n");
    EXPECT_TRUE(is_base64_of_16_bytes(key)) << key;
    EXPECT_NE(peers::parse_request(seen[1].head).header("sec-websocket-key"), key);
}

// One run covers all the outcomes, which also shows that a failed probe does not keep the later
// ones from running.
TEST_F(ConnectivityTest, EachProbeEndsAsItsPeerAnswers) {
    // kws1 is not listed and is upgraded. The probe for kws5.elsewhere.test reaches this server as
    // well, but it fails on the certificate, which does not cover that name.
    UpgradeTestServer server(ca_, "127.0.0.41",
                             per_server_name({{"kws2.a.auto.test", forbidden},
                                              {"kws3.a.auto.test", status_only},
                                              {"kws4.a.auto.test", hang_up}}));
    // This authority is made separately from ca_ and is not among the trusted ones, so its
    // certificate is refused although the name in it matches.
    const peers::TestCa unknown_authority({"probe.untrusted.test"});
    UpgradeTestServer untrusted(unknown_authority, "127.0.0.44", upgrade);
    // The last row expects a shortened text: "certificate verify failed: " takes 27 characters and
    // 33 more follow, so the message is cut at 60.
    const struct {
        std::string what;
        std::string connect_host;
        std::string server_name;
        ProbeOutcome expected;
    } rows[] = {
        {"upgrade", "kws1.a.auto.test", "kws1.a.auto.test", ProbeOutcome::success()},
        {"refusal", "kws2.a.auto.test", "kws2.a.auto.test", ProbeOutcome::failed(FORBIDDEN_STATUS)},
        {"status line without the end of the headers", "kws3.a.auto.test", "kws3.a.auto.test",
         ProbeOutcome::failed("timed out")},
        {"close without an answer", "kws4.a.auto.test", "kws4.a.auto.test",
         ProbeOutcome::failed("no response")},
        {"nothing listening", "kws1.cf2.test", "kws1.cf2.test",
         ProbeOutcome::failed(std::system_category().message(ECONNREFUSED))},
        {"certificate for another name", "kws5.a.auto.test", "kws5.elsewhere.test",
         ProbeOutcome::failed("certificate verify failed: hostname mismatch")},
        // The whole message has 65 characters.
        {"certificate from an unknown authority", "probe.untrusted.test", "probe.untrusted.test",
         ProbeOutcome::failed("certificate verify failed: unable to get local issuer certif")},
    };
    std::vector<ProbeCase> cases;
    // The row number, counted from 1, serves as the DC number. This keeps the keys of the result
    // map distinct and leads each outcome back to its row.
    for (const auto& row : rows)
        cases.push_back({static_cast<int>(cases.size()) + 1, row.connect_host, row.server_name,
                         row.server_name, "/apiws"});

    const DcResults tested = run_connectivity_test(texts_, cases, SHORT_TIMEOUT);

    ASSERT_EQ(tested.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(tested.at(static_cast<int>(i) + 1), rows[i].expected) << rows[i].what;
}

TEST_F(ConnectivityTest, AStopEndsTheProbeThatWaitsAndEveryProbeLeft) {
    // Declared before the server, whose script refers to it, so that it is destroyed after the
    // server.
    std::stop_source stop;
    // The first request stops the run, which is then waiting for the rest of the answer.
    UpgradeTestServer server(ca_, "127.0.0.41", [&stop](const SeenUpgrade& request) {
        stop.request_stop();
        return status_only(request);
    });

    // With an hour as the limit, only the stop can end this run in reasonable time.
    const DcResults tested = run_cfproxy_connectivity_test(texts_, "a.auto.test",
                                                           std::chrono::hours(1), stop.get_token());

    // All six DCs are reported, also the five whose probes never sent a request. A stopped probe
    // gives the same failure as one that ran out of time.
    EXPECT_EQ(tested, results({}, "timed out"));
    EXPECT_EQ(server.seen().size(), 1u);
}

// Domains are tried from the end of the list. c comes first and fails DC1, b then passes all six,
// and a is never contacted.
TEST_F(ConnectivityTest, AutoStopsAtTheLastDomainThatPassesEveryDc) {
    UpgradeTestServer a(ca_, "127.0.0.41", upgrade);
    UpgradeTestServer b(ca_, "127.0.0.42", upgrade);
    UpgradeTestServer c(ca_, "127.0.0.43", upgrading({2, 3, 4, 5, 203}));

    const auto [chosen, result] =
        run_cfproxy_auto_test(texts_, {"a.auto.test", "b.auto.test", "c.auto.test"}, SHORT_TIMEOUT);

    EXPECT_EQ(chosen, "b.auto.test");
    // The result is the full one from b, with nothing left of the failure at c.
    EXPECT_EQ(result, results(ALL_DCS));
    EXPECT_EQ(c.seen().size(), 6u);
    EXPECT_TRUE(a.seen().empty());
    // With true as the last argument the text gives a count and leaves out the domain, and the
    // title says "available" even when all six respond.
    EXPECT_EQ(
        connectivity_results_text(texts_, CFPROXY, result, *chosen, "DC", true),
        (ResultText{"Cloudflare proxy: available", "Cloudflare proxy works: 6 of 6 DCs respond."}));
}

// b is tried first and passes only DC4, then a passes only DC2, and the result holds both. For the
// other four DCs the 403 from b stays and the later 503 from a is dropped, which is why the two
// servers refuse differently.
TEST_F(ConnectivityTest, AutoMergesEverySuccessOverTheFirstFailures) {
    UpgradeTestServer a(ca_, "127.0.0.41", upgrading({2}, unavailable));
    UpgradeTestServer b(ca_, "127.0.0.42", upgrading({4}));

    const auto [chosen, result] =
        run_cfproxy_auto_test(texts_, {"a.auto.test", "b.auto.test"}, SHORT_TIMEOUT);

    EXPECT_EQ(chosen, "a.auto.test");
    EXPECT_EQ(result, results({2, 4}));
    // Two of six are enough for "available" here, where the text for a single domain would say
    // "partly working".
    EXPECT_EQ(
        connectivity_results_text(texts_, CFPROXY, result, *chosen, "DC", true),
        (ResultText{"Cloudflare proxy: available", "Cloudflare proxy works: 2 of 6 DCs respond."}));
}

// An empty list gives no domain and an empty map, not six failed DCs. The caller's last argument
// then becomes the message, as there are no failures to list.
TEST_F(ConnectivityTest, AutoOverNoDomainsChoosesNone) {
    const auto [chosen, result] = run_cfproxy_auto_test(texts_, {}, SHORT_TIMEOUT);

    EXPECT_EQ(chosen, std::nullopt);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(
        connectivity_results_text(texts_, CFPROXY, result, "", "DC", true, "Nothing to test."),
        (ResultText{"Cloudflare proxy: unavailable", "Nothing to test."}));
}

// --- texts ---

TEST_F(ConnectivityTest, OneDomainTexts) {
    // The wording depends on the entries given and not on the full list of DCs: two failures alone
    // already read "no DC responds". Reasons are listed for each failing DC, and the prefix
    // changes only the labels in the lists.
    const struct {
        std::string what;
        DcResults result;
        std::string label_prefix;
        ResultText expected;
    } rows[] = {
        {"all six",
         results(ALL_DCS),
         "DC",
         {"Cloudflare proxy: all good", "x.test: all 6 DCs respond."}},
        {"none",
         {{1, ProbeOutcome::failed("timed out")}, {2, ProbeOutcome::failed(FORBIDDEN_STATUS)}},
         "DC",
         {"Cloudflare proxy: unavailable",
          "x.test: no DC responds.\n\nDC1: timed out\nDC2: HTTP/1.1 403 Forbidden"}},
        {"all but one",
         results({1, 2, 3, 4, 5}),
         "DC",
         {"Cloudflare proxy: partly working",
          "x.test\nWorking: DC1, DC2, DC3, DC4, DC5\n\nFailing:\nDC203: HTTP/1.1 403 Forbidden"}},
        {"some, another prefix",
         {{2, ProbeOutcome::success()},
          {4, ProbeOutcome::success()},
          {5, ProbeOutcome::failed("no response")},
          {203, ProbeOutcome::failed("timed out")}},
         "dc",
         {"Cloudflare proxy: partly working",
          "x.test\nWorking: dc2, dc4\n\nFailing:\ndc5: no response\ndc203: timed out"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(
            connectivity_results_text(texts_, CFPROXY, row.result, "x.test", row.label_prefix),
            row.expected)
            << row.what;
}

// The title sums up all domains: "all good" needs each one to be full, "unavailable" needs each
// one to fail completely, and anything between is "partly working", even a single domain with one
// DC responding.
TEST_F(ConnectivityTest, SeveralDomainsTexts) {
    const DcResults full = results(ALL_DCS);
    // These failures carry a reason, yet none of the expected texts below shows it.
    const DcResults none = results({});
    const DcResults some = results({2});
    const struct {
        std::string what;
        DomainResults results;
        ResultText expected;
    } rows[] = {
        {"every domain full",
         {{"x.test", full}, {"y.test", full}},
         {"Cloudflare proxy: all good",
          "x.test: all 6 DCs respond.\n\ny.test: all 6 DCs respond."}},
        {"one full, one failing",
         {{"x.test", full}, {"y.test", none}},
         {"Cloudflare proxy: partly working",
          "x.test: all 6 DCs respond.\n\ny.test: no DC responds."}},
        {"one partial",
         {{"x.test", some}},
         {"Cloudflare proxy: partly working",
          "x.test\nWorking: DC2\nFailing: DC1, DC3, DC4, DC5, DC203"}},
        {"every domain failing",
         {{"x.test", none}, {"y.test", none}},
         {"Cloudflare proxy: unavailable", "x.test: no DC responds.\n\ny.test: no DC responds."}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(multi_connectivity_results_text(texts_, CFPROXY, row.results), row.expected)
            << row.what;
}

}  // namespace
}  // namespace test
}  // namespace quillmoor
