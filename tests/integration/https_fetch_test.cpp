// The pinned HTTPS client and the domain-list download against a local HTTPS
// server with a throwaway certificate, on loopback.
#include "https_fetch.hpp"
#include "balancer.hpp"
#include "engine.hpp"
#include "engine_fixture.hpp"
#include "eventually.hpp"
#include "https_test_server.hpp"
#include "logging.hpp"
#include "test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <openssl/ssl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quillmoor {
namespace {

namespace peers = quillmoor::peers;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Tests HttpsClient with a pin table that sends host names to loopback servers, then the
// domain-list refresh that downloads through it, alone and inside a running engine. A
// PinnedFetchTest fills pins_ and calls fetch, which builds a client from the table as it stands.
// A DomainListTest first calls serve or point_list_url_at, because refresh and engine_settings
// take the URL from source_, and then compares the balancer's domains and the captured log lines.
constexpr const char* PINNED_HOST = "raw.githubusercontent.com";

// One authority for the whole process, trusted the standard way.
using peers::always;
using peers::Answer;
using peers::Reply;
using peers::SeenRequest;

// Answers on loopback with a certificate the process trusts unless told otherwise.
class TestHttpsServer : public peers::TestHttpsServer {
public:
    // Port 0 lets the system choose a free port, which port() then tells. A test that wants a
    // certificate the client rejects passes an authority of its own.
    TestHttpsServer(const std::string& address, unsigned short port, Answer answer,
                    const peers::TestCa& ca = peers::trusted_test_ca({PINNED_HOST}))
        : peers::TestHttpsServer(ca, address, port, std::move(answer)) {}
};

using test::eventually;

// Each test sets the pin table it needs.
class PinnedFetchTest : public testing::Test {
protected:
    // Called for its effect alone: the authority has to be trusted before the first client of the
    // process makes a handshake.
    void SetUp() override { peers::trusted_test_ca({PINNED_HOST}); }

    // A new client for each call, so a change to pins_ takes effect with the next fetch.
    HttpResponse fetch(const std::string& url, std::chrono::duration<double> timeout = 5s) const {
        return HttpsClient(pins_).get(url, {{"User-Agent", "quillmoor-test"}}, timeout);
    }

    std::map<std::string, std::string> pins_;
};

TEST_F(PinnedFetchTest, PinnedHostConnectsToItsAddressAndSendsItsName) {
    struct Case {
        unsigned short server_port;
        bool port_in_url;
    };
    // The default port, and an explicit one kept on the pinned address.
    for (const Case& c : {Case{443, false}, Case{0, true}}) {
        // A URL without a port leads to 443, so the first case has to listen there; the second
        // takes any free port and puts it in the URL.
        TestHttpsServer server("127.0.0.1", c.server_port,
                               always({.body = "hello", .headers = {{"X-Served-By", "test"}}}));
        // Serves as part of the URL and as the expected Host header: the bare name for the default
        // port, the name with ":port" otherwise.
        const std::string authority =
            std::string(PINNED_HOST) + (c.port_in_url ? ":" + std::to_string(server.port()) : "");
        SCOPED_TRACE(authority);
        pins_ = {{PINNED_HOST, "127.0.0.1"}};

        const HttpResponse response = fetch("https://" + authority + "/owner/repo/file.txt");

        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.reason, "OK");
        EXPECT_EQ(response.body, "hello");
        // The server sends X-Served-By; the response keeps header names in lower case, and at()
        // throws if the key is missing.
        EXPECT_EQ(response.headers.at("x-served-by"), "test");
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        // The pin changes only the address connected to. The TLS handshake still asks for the host
        // name, not for 127.0.0.1.
        EXPECT_EQ(seen[0].server_name, PINNED_HOST);
        EXPECT_EQ(seen[0].headers.at("host"), authority);
        EXPECT_EQ(seen[0].target, "/owner/repo/file.txt");
        EXPECT_EQ(seen[0].headers.at("user-agent"), "quillmoor-test");
    }
}

TEST_F(PinnedFetchTest, CertificateMustHoldThePinnedName) {
    TestHttpsServer server("127.0.0.1", 0, always({}));
    // The server's authority is trusted but its certificate was requested for PINNED_HOST, so the
    // handshake can fail only over the name.
    pins_ = {{"objects.githubusercontent.com", "127.0.0.1"}};
    const std::string url =
        "https://objects.githubusercontent.com:" + std::to_string(server.port()) + "/x";
    EXPECT_THROW(fetch(url), HttpsError);
    // The certificate is checked before anything is sent, so the server never sees a request.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PinnedFetchTest, ErrorStatusIsReturnedWithoutSecondAttempt) {
    TestHttpsServer server("127.0.0.1", 0, always({.status = 404, .reason = "Not Found"}));
    // Both ways lead to the same server, so a second attempt would show.
    pins_ = {{"localhost", "127.0.0.1"}};

    const HttpResponse response =
        fetch("https://localhost:" + std::to_string(server.port()) + "/missing");

    EXPECT_EQ(response.status, 404);
    // A 404 is an answer, not a failed connection, so it must not set off the ordinary way that
    // follows a failed pinned attempt.
    EXPECT_EQ(server.requests().size(), 1u);
    // get returns an error status like any other; it turns into an exception only when the caller
    // asks for that here.
    try {
        response.throw_unless_success();
        ADD_FAILURE() << "no error for 404";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status, 404);
        EXPECT_STREQ(error.what(), "HTTP Error 404: Not Found");
    }
}

TEST_F(PinnedFetchTest, RedirectsAreFollowed) {
    TestHttpsServer server("127.0.0.1", 0, [](const SeenRequest& request) {
        // The location is a bare path, so the client has to complete it with the host and port of
        // the URL it just fetched.
        if (request.target == "/old") return Reply{302, "Found", "", {{"Location", "/new"}}};
        return Reply{.body = "moved here"};
    });
    pins_ = {{"localhost", "127.0.0.1"}};

    const HttpResponse response =
        fetch("https://localhost:" + std::to_string(server.port()) + "/old");

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "moved here");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/new");
}

TEST_F(PinnedFetchTest, OrdinaryFailureIsReported) {
    try {
        // pins_ is empty, so there is only the ordinary way, and nothing is expected to listen on
        // port 1.
        fetch("https://localhost:1/x");
        ADD_FAILURE() << "no error for a refused connection";
    } catch (const HttpsError& error) {
        EXPECT_THAT(error.what(), HasSubstr("localhost"));
    }
}

// What listens at the pinned address while the ordinary way leads to a good server.
enum class BadPin { refusing, silent, untrusted };
// Indexed by the value of BadPin, so both lists must keep the same order.
constexpr const char* BAD_PIN_NAMES[] = {"Refusing", "Silent", "Untrusted"};
void PrintTo(BadPin pin, std::ostream* out) {
    *out << BAD_PIN_NAMES[static_cast<int>(pin)];
}

class PinnedFallbackTest : public PinnedFetchTest, public testing::WithParamInterface<BadPin> {};

TEST_P(PinnedFallbackTest, FailedPinnedAttemptIsRepeatedTheOrdinaryWay) {
    TestHttpsServer server("127.0.0.1", 0, always({.body = "ordinary"}));
    const unsigned short port = server.port();
    asio::io_context io;
    // Declared outside the switch so that the listener a case opens stays open until the fetch is
    // over.
    std::optional<asio::ip::tcp::acceptor> never_accepting;
    std::optional<peers::TestCa> other_ca;
    std::optional<TestHttpsServer> untrusted_server;
    switch (GetParam()) {
        case BadPin::refusing:
            break;
        case BadPin::silent:
            // The system completes the TCP connection from the listen queue although nobody
            // accepts it. The TLS handshake then waits for an answer until the timeout.
            never_accepting.emplace(
                io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), port));
            break;
        case BadPin::untrusted:
            // The handshake fails because this authority is not trusted. Had the client gone on
            // regardless, the body "wrong" would show it.
            other_ca.emplace();
            untrusted_server.emplace("127.0.0.2", port, always({.body = "wrong"}), *other_ca);
            break;
    }
    pins_ = {{"localhost", "127.0.0.2"}};

    // The silent case uses up a time limit on its pinned attempt, hence one second in place of the
    // default five.
    const HttpResponse response = fetch("https://localhost:" + std::to_string(port) + "/data", 1s);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ordinary");
    EXPECT_EQ(server.requests().size(), 1u);
}

std::string bad_pin_name(const testing::TestParamInfo<BadPin>& info) {
    return BAD_PIN_NAMES[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(BadPins, PinnedFallbackTest,
                         testing::Values(BadPin::refusing, BadPin::silent, BadPin::untrusted),
                         bad_pin_name);

// The download goes through the pinned client: its host resolves nowhere here.
constexpr const char* LIST_PATH = "/quillmoor/quillmoor/main/cfproxy-domains.txt";

// Holds a balancer with a known list, a source whose host is pinned to loopback, and a sink that
// records the log.
class DomainListTest : public testing::Test {
protected:
    void SetUp() override {
        peers::trusted_test_ca({PINNED_HOST});
        // Starting from names found in no download and not from the defaults lets a test tell a
        // kept list from a replaced one.
        balancer_.update_domains_list(CURRENT);
        // Gives lines such as "INFO |text", without a time, so that tests can compare them whole.
        sink_->set_formatter(make_formatter("%*|%v"));
        root_sinks().add_sink(sink_);
    }
    // The root sinks outlive the test while this sink writes into its log_ member, so it has to be
    // taken out before the fixture goes.
    void TearDown() override { root_sinks().remove_sink(sink_); }

    TestHttpsServer& serve(Answer answer) {
        // Ends any earlier server and starts a new one on another port, so the URL must follow,
        // and a reference from an earlier call is no longer valid.
        server_.emplace("127.0.0.1", 0, std::move(answer));
        point_list_url_at(server_->port());
        return *server_;
    }
    void point_list_url_at(unsigned short port) {
        source_.url =
            "https://" + std::string(PINNED_HOST) + ":" + std::to_string(port) + LIST_PATH;
    }
    // Runs the whole download in the calling thread; the list and the log can be checked as soon
    // as it returns.
    void refresh() { refresh_cfproxy_domains(balancer_, source_); }

    // An engine with the Cloudflare-proxied route on, asking this test's server.
    EngineSettings engine_settings() const {
        // Copies source_ as it is now, so serve or point_list_url_at has to be called before this.
        EngineSettings settings = test::loopback_engine_settings();
        settings.config.fallback_cfproxy = true;
        settings.endpoints.cfproxy_domains_url = source_.url;
        settings.endpoints.pinned_hosts = source_.pinned_hosts;
        settings.timeouts.domain_download = source_.download_timeout;
        return settings;
    }
    // Starts the engine and stops it once it has served: its listener was
    // open, so its domain source had started before.
    static void start_and_stop(Engine& engine) {
        StopEvent stop;
        // Set before run is called, so run starts up, ends by itself and needs no second thread.
        stop.set();
        engine.run(stop);
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        // Reads the stream without the sink's lock, so the tests call this after the refresh has
        // returned or the engine has ended.
        std::istringstream text(log_.str());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    const std::vector<std::string> CURRENT = {"keep.example", "kept.example", "still.example"};
    // The period never runs out in a test: each refresh downloads once.
    DomainSource source_{.url = {},
                         .pinned_hosts = {{PINNED_HOST, "127.0.0.1"}},
                         .download_timeout = 2s,
                         .period = 1h};
    Balancer balancer_;
    Stats stats_;
    // Must be declared before sink_, which is built with a reference to it.
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    std::optional<TestHttpsServer> server_;
};

TEST_F(DomainListTest, RequestHasFreshQueryAndUserAgent) {
    auto& server = serve(always({.body = "a.bc\nd.ef\ng.hi\n"}));
    refresh();
    refresh();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const SeenRequest& request : seen) {
        EXPECT_THAT(request.target,
                    testing::MatchesRegex(std::string(LIST_PATH) + "\\?[A-Za-z]{7}"));
        EXPECT_EQ(request.headers.at("user-agent"), "ferrylink");
        EXPECT_EQ(request.server_name, PINNED_HOST);
    }
    // The path is the same both times, so it is the query that has to change from one download to
    // the next.
    EXPECT_NE(seen[0].target, seen[1].target);
}

TEST_F(DomainListTest, DownloadOutcomes) {
    // The ending shared by the warnings after which the old list stays.
    const std::string kept = "; keeping current domain pool";
    struct Case {
        const char* name;
        Reply reply;
        std::vector<std::string> domains;
        std::vector<std::string> log;
    };
    // The first body mixes CRLF, a lone CR and LF, and has comments, blank lines, outer spaces and
    // One.Example twice, which leaves four names. In the second, an underscore, a missing dot and
    // a byte outside ASCII each cost a name, and three of six are still enough. The rejected lists
    // show how the totals count: comments and blank lines are left out, while a.bc and A.BC are
    // two in the total but one valid name, hence total=3, valid=2.
    const Case cases[] = {
        {"format",
         {.body = "# list\r\n\r\n \t \r\nOne.Example\r\n  #two.example\rTwo.Example\nbcd.com\r\n"
                  "ONE.example\n three.example "},
         {"one.example", "two.example", "yza" + dd(".com"), "three.example"},
         {"INFO |CF proxy domain pool updated from GitHub (4 domains)"}},
        {"three valid of six",
         {.body = "Alpha.Example\nbad_name.example\nBETA.example\nlocalhost\nbad\xff"
                  "byte.example\n"
                  "Gamma.example\n"},
         {"alpha.example", "beta.example", "gamma.example"},
         {"INFO |CF proxy domain pool updated from GitHub (3 domains)"}},
        {"too few valid",
         {.body = "# list\n\na.bc\nd.ef\n"},
         CURRENT,
         {"WARNING|Ignoring fetched CF proxy domains due to low-quality payload (total=2, "
          "valid=2, required>=3)" +
          kept}},
        {"same name twice",
         {.body = "a.bc\nA.BC\nd.ef\n"},
         CURRENT,
         {"WARNING|Ignoring fetched CF proxy domains due to low-quality payload (total=3, "
          "valid=2, required>=3)" +
          kept}},
        {"comments only",
         {.body = "# nothing yet\n"},
         CURRENT,
         {"WARNING|CF proxy domain refresh failed or empty response" + kept}},
        {"error status",
         {.status = 404, .reason = "Not Found"},
         CURRENT,
         {"WARNING|Failed to fetch CF proxy domain list: download refused: HTTP Error 404: Not "
          "Found",
          "WARNING|CF proxy domain refresh failed or empty response" + kept}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted case leaves its own names behind, so list and log are reset to keep the
        // cases independent.
        balancer_.update_domains_list(CURRENT);
        log_.str("");
        serve(always(c.reply));

        refresh();

        EXPECT_EQ(balancer_.domains(), c.domains);
        EXPECT_EQ(log_lines(), c.log);
    }
}

TEST_F(DomainListTest, FailedConnectionKeepsTheList) {
    point_list_url_at(1);
    refresh();
    EXPECT_EQ(balancer_.domains(), CURRENT);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the beginning is compared, since the rest is the reason given for the failed
    // connection.
    EXPECT_THAT(lines[0], testing::StartsWith(
                              "WARNING|Failed to fetch CF proxy domain list: download failed: "));
    EXPECT_EQ(lines[1],
              "WARNING|CF proxy domain refresh failed or empty response; keeping current domain "
              "pool");
}

TEST_F(DomainListTest, ShippedFileHoldsTheBuiltInList) {
    // Found relative to this source file, so the source tree must still be where it was compiled.
    const auto file = std::filesystem::path(__FILE__).parent_path() / "../../cfproxy-domains.txt";
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    // The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.starts_with("#"));
    serve(always({.body = text}));

    refresh();

    EXPECT_EQ(balancer_.domains(), CFPROXY_DEFAULT_DOMAINS);
}

TEST_F(DomainListTest, UserDomainsSuppressTheDownload) {
    // The server offers a list that would be accepted, so an unchanged balancer cannot be due to a
    // bad download.
    auto& server = serve(always({.body = "a.bc\nd.ef\ng.hi\n"}));
    EngineSettings settings = engine_settings();
    settings.config.cfproxy_user_domains = {"mine.example"};
    Engine engine(settings, stats_);
    start_and_stop(engine);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(engine.balancer().domains(), std::vector<std::string>{"mine.example"});
    EXPECT_THAT(log_lines(), testing::Contains("INFO |  CF proxy:      enabled (user)"));
    // The start-up line reads "CF proxy:" and does not match, so this rules out only messages
    // about a refresh.
    EXPECT_THAT(log_lines(), testing::Each(testing::Not(HasSubstr("CF proxy domain"))));
}

TEST_F(DomainListTest, EngineDownloadsFromItsEndpointIntoItsOwnBalancer) {
    auto& server = serve(always({.body = "a.bc\nd.ef\ng.hi\n"}));
    Engine engine(engine_settings(), stats_);
    StopEvent stop;
    std::thread running([&] { engine.run(stop); });
    // The result is kept and checked after the join; a failing assertion here would leave the test
    // with the thread still running.
    const bool downloaded = eventually([&] {
        return engine.balancer().domains() == std::vector<std::string>{"a.bc", "d.ef", "g.hi"};
    });
    stop.set();
    running.join();
    EXPECT_TRUE(downloaded);
    EXPECT_EQ(server.requests().size(), 1u);
    // The fixture's balancer is a separate object, and the engine's download must not reach it.
    EXPECT_EQ(balancer_.domains(), CURRENT);
}

TEST_F(DomainListTest, TheListHostIsPinned) {
    const std::string scheme = "https://";
    ASSERT_TRUE(CFPROXY_DOMAINS_URL.starts_with(scheme));
    const std::string host = CFPROXY_DOMAINS_URL.substr(
        scheme.size(), CFPROXY_DOMAINS_URL.find('/', scheme.size()) - scheme.size());
    EXPECT_TRUE(GITHUB_IPS.contains(host)) << host;
    EXPECT_EQ(Endpoints{}.cfproxy_domains_url, CFPROXY_DOMAINS_URL);
    EXPECT_EQ(Endpoints{}.pinned_hosts, GITHUB_IPS);
}

// Linux shows the first 15 characters of a thread's name.
std::size_t refresh_threads() {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread can end between being listed and being read; getline then fails and it is not
        // counted.
        if (std::getline(comm, name) && name == "cfproxy-domains") ++count;
    }
    return count;
}

TEST_F(DomainListTest, EndedRefreshEndsItsThreadAndTheNextReloadsTheDefaults) {
    const std::vector<std::string> downloaded = {"a.bc", "d.ef", "g.hi"};
    // The lambda keeps its own count: the first download gets a list, later ones get 404 and so
    // cannot change what the second refresh loaded.
    auto& server = serve([downloads = 0](const SeenRequest&) mutable {
        return ++downloads == 1 ? Reply{.body = "a.bc\nd.ef\ng.hi\n"}
                                : Reply{.status = 404, .reason = "Not Found"};
    });

    auto first = std::make_unique<DomainRefresh>(balancer_, source_);
    ASSERT_TRUE(eventually([&] { return balancer_.domains() == downloaded; }));
    EXPECT_EQ(refresh_threads(), 1u);

    first.reset();
    DomainRefresh second(balancer_, source_);
    // Checked right after construction: the defaults replace the first refresh's names without
    // waiting for a download.
    EXPECT_EQ(balancer_.domains(), CFPROXY_DEFAULT_DOMAINS);
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));
    // Polled, because the first thread may still be on its way out when the second is already
    // running.
    EXPECT_TRUE(eventually([] { return refresh_threads() == 1; }));
    EXPECT_EQ(balancer_.domains(), CFPROXY_DEFAULT_DOMAINS);
}

TEST_F(DomainListTest, AnEngineThatEndsAbortsItsDownloadAndJoinsTheRefresh) {
    // Takes the connection and never answers: the download waits in its TLS handshake.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    point_list_url_at(silent.local_endpoint().port());
    EngineSettings settings = engine_settings();
    // Only the end of the engine can end this download.
    settings.timeouts.domain_download = 24h;
    Engine engine(settings, stats_);
    StopEvent stop;
    std::thread running([&] { engine.run(stop); });
    // Returns once the download has connected, so the stop below comes in the middle of it.
    asio::ip::tcp::socket download = silent.accept();
    EXPECT_EQ(refresh_threads(), 1u);

    stop.set();
    running.join();

    // Checked without polling: the refresh thread must be gone by the time run returns.
    EXPECT_EQ(refresh_threads(), 0u);
    EXPECT_EQ(engine.balancer().domains(), CFPROXY_DEFAULT_DOMAINS);
    // A download cut short by the engine's end is not logged as a failed one.
    EXPECT_THAT(log_lines(), testing::Each(testing::Not(HasSubstr("CF proxy domain"))));
}

}  // namespace
}  // namespace quillmoor
