// The tray's control of the engine: the real engine on its "proxy" thread,
// started, stopped and restarted, and its listen failures turned into messages.
#include "proxy_control.hpp"
#include "config.hpp"
#include "diagnostics.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "loopback_proxy.hpp"
#include "source_texts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace quillmoor::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::ElementsAre;
using testing::IsEmpty;

// Shared by the engine, the connection probes and the port blockers, so two of these tests running
// at once in one network namespace would collide.
constexpr int PORT = 1443;
constexpr const char* SECRET = "00112233445566778899aabbccddeeff";

// What the user would have seen, in order: messages and browser pages.
class UserEvents {
public:
    // Called from the engine's thread as well as the test's own.
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so events that arrived before the call count
        // too. False means the timeout passed first.
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    // Hands out a copy, so callers can compare it without holding the mutex.
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The returned function keeps a pointer to this object, which must therefore outlive every
    // engine started with it.
    ShowError show_error() {
        return [this](const std::string& text) { add("message: " + text); };
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TraySettings engine_settings(const std::string& host = "127.0.0.1") {
    TraySettings cfg = default_config();
    cfg.host = host;
    cfg.port = PORT;
    cfg.secret = SECRET;
    cfg.pool_size = 0;
    // Keeps the domain refresh thread from starting; the test with a hundred restarts turns it on.
    cfg.cfproxy = false;
    return cfg;
}

// Makes a real connection and closes it on return. A running engine counts it, which the test of
// the totals relies on.
bool accepts_connections() {
    asio::io_context io;
    tcp::socket socket(io);
    asio::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), PORT}, ec);
    return !ec;
}

// Refused attempts are expected while the engine thread is still starting. The loop ends at the
// first success, so one successful call leaves exactly one accepted connection behind.
bool wait_until_listening(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!accepts_connections()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool has_thread_named(const std::string& name) {
    // Linux lists each thread of the process as a directory here, with its name in comm. A thread
    // may vanish between the listing and the read; getline then fails and the entry is skipped.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// The thread's last step comes just before the system removes it.
bool no_thread_named(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (has_thread_named(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

template <typename F>
std::chrono::duration<double> time_of(F&& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::steady_clock::now() - start;
}

// Help pages opened are recorded as events.
ProxyControl::Options control_options(UserEvents& events,
                                      std::chrono::milliseconds restart_pause = 100ms) {
    ProxyControl::Options options = loopback_proxy_options(restart_pause);
    // Replaces the do-nothing page opener. The events are captured by reference and must outlive
    // the control.
    options.open_page = [&events](const std::string& url) { events.add("browser: " + url); };
    return options;
}

class ProxyControlTest : public testing::Test {
protected:
    void SetUp() override { log_ = LogCapture::attach(); }
    void TearDown() override {
        // Stopping before detaching lets the engine's last log lines still reach the capture.
        control_.stop();
        log_->detach();
    }

    std::shared_ptr<LogCapture> log_;
    UserEvents events_;
    const SourceTexts texts_;
    // Declared last so that it is destroyed first: its callbacks refer to events_, which has to be
    // alive for as long as an engine might run.
    ProxyControl control_{texts_, control_options(events_)};
};

TEST_F(ProxyControlTest, StartsTheEngineOnItsThreadAndStopsIt) {
    control_.start(engine_settings(), events_.show_error());
    ASSERT_TRUE(wait_until_listening()) << log_->text();
    EXPECT_TRUE(has_thread_named("proxy"));
    EXPECT_EQ(log_->count("Starting proxy on 127.0.0.1:1443 ..."), 1u);

    control_.stop();
    // Checked without polling: once stop returns, the port must already be closed. Only the
    // thread's entry in /proc may linger a moment, hence the waiting check after it.
    EXPECT_FALSE(accepts_connections());
    EXPECT_TRUE(no_thread_named("proxy"));
    EXPECT_EQ(log_->count("Proxy stopped"), 1u);
    EXPECT_EQ(log_->count("did not stop within timeout"), 0u);
    EXPECT_THAT(events_.all(), IsEmpty());
}

TEST_F(ProxyControlTest, ASecondStartOnlyNotesThatTheProxyRuns) {
    control_.start(engine_settings(), events_.show_error());
    ASSERT_TRUE(wait_until_listening());
    control_.start(engine_settings(), events_.show_error());
    EXPECT_EQ(log_->count("Proxy already running"), 1u);
    // Counts both calls together, so the second one must not have reached the point of starting an
    // engine.
    EXPECT_EQ(log_->count("Starting proxy on"), 1u);
}

TEST_F(ProxyControlTest, StopWithoutEngineOnlySaysStopped) {
    control_.stop();
    // Compares the whole log, so a timeout notice or any other extra line would fail the test.
    EXPECT_THAT(log_->lines(), ElementsAre("Proxy stopped"));
}

TEST_F(ProxyControlTest, UnparsableDcIpIsReportedOnTheCallersThreadAndStartsNothing) {
    // An earlier test's engine thread may still be on its way out.
    ASSERT_TRUE(no_thread_named("proxy"));
    TraySettings cfg = engine_settings();
    cfg.port = PORT + 1;
    cfg.dc_ip = {"2"};
    // A default-constructed id matches no running thread, so the comparison below also fails if
    // the callback never ran.
    std::thread::id reported_on;
    control_.start(cfg, [&](const std::string& text) {
        reported_on = std::this_thread::get_id();
        events_.add("message: " + text);
    });
    EXPECT_THAT(events_.all(), ElementsAre("message: " + texts_.t("error.dc_config")));
    EXPECT_EQ(reported_on, std::this_thread::get_id());
    EXPECT_EQ(log_->count("Bad config dc_ip: "), 1u);
    EXPECT_EQ(log_->count("Starting proxy"), 0u);
    EXPECT_FALSE(has_thread_named("proxy"));
    EXPECT_EQ(control_.failure(), texts_.t("state.dc_config"));
}

// The two keys name different texts: message_key the one shown to the user, summary_key the
// shorter-lived state that failure() returns until a stop.
struct ListenFailure {
    const char* name;
    std::string host;
    bool port_taken;
    const char* message_key;
    const char* summary_key;
    bool opens_help_page;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure output
// instead of its raw bytes.
void PrintTo(const ListenFailure& row, std::ostream* out) {
    *out << row.name;
}

class ListenFailures : public ProxyControlTest,
                       public testing::WithParamInterface<ListenFailure> {};

TEST_P(ListenFailures, AreLoggedExplainedAndLeaveNoProxy) {
    const ListenFailure& failure = GetParam();
    asio::io_context io;
    // Stays empty in the row with the missing address; otherwise it keeps the port occupied until
    // the test ends.
    std::optional<tcp::acceptor> other_program;
    if (failure.port_taken)
        other_program.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), PORT));

    control_.start(engine_settings(failure.host), events_.show_error());
    // Listening fails on the engine's thread, after start has been called, so the outcome has to
    // be waited for.
    ASSERT_TRUE(events_.wait_for(1)) << log_->text();
    // Read as soon as the message is out, which requires the control to record the failure before
    // it reports it.
    EXPECT_EQ(control_.failure(), texts_.t(failure.summary_key));
    control_.stop();  // waits for the thread, so its last action is in as well
    // Order matters here: the message comes first, and a help page follows only when the address
    // is at fault.
    std::vector<std::string> expected = {"message: " + texts_.t(failure.message_key)};
    if (failure.opens_help_page) expected.push_back("browser: " + LISTEN_ADDRESS_HELP_URL);
    EXPECT_EQ(events_.all(), expected);
    EXPECT_EQ(log_->count("Proxy thread crashed: "), 1u);
    EXPECT_EQ(control_.failure(), std::nullopt) << "a stop leaves no failure";
}

INSTANTIATE_TEST_SUITE_P(
    ProxyControl, ListenFailures,
    testing::Values(ListenFailure{"PortTaken", "127.0.0.1", true, "diagnostics.port_busy",
                                  "state.port_busy", false},
                    // Bound, never contacted: the namespace has no such address.
                    ListenFailure{"AddressMissing", "10.255.255.1", false,
                                  "diagnostics.bad_address", "state.bad_address", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProxyControlTest, AStartAfterAFailedEngineRunsANewOne) {
    {
        // The inner block ends the other program's hold on the port; the acceptor is declared
        // after its io_context and so is closed before it.
        asio::io_context io;
        tcp::acceptor other_program(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), PORT));
        control_.start(engine_settings(), events_.show_error());
        ASSERT_TRUE(events_.wait_for(1));
    }
    // The message is sent by a thread that is still finishing. Waiting for it to disappear keeps
    // the second start from depending on timing.
    ASSERT_TRUE(no_thread_named("proxy"));
    control_.start(engine_settings(), events_.show_error());
    EXPECT_TRUE(wait_until_listening()) << log_->text();
    EXPECT_EQ(log_->count("Proxy already running"), 0u);
    // No stop came in between, so the new start itself must have cleared the recorded failure.
    EXPECT_EQ(control_.failure(), std::nullopt);
}

TEST_F(ProxyControlTest, RestartStopsPausesAndStartsAgain) {
    control_.start(engine_settings(), events_.show_error());
    ASSERT_TRUE(wait_until_listening());
    // The bound is the restart pause set by control_options. Measuring the call shows that restart
    // waits on the caller's thread.
    EXPECT_GE(time_of([&] { control_.restart(engine_settings(), events_.show_error()); }), 100ms);
    EXPECT_TRUE(wait_until_listening());
    EXPECT_EQ(log_->count("Restarting proxy..."), 1u);
    EXPECT_EQ(log_->count("Proxy stopped"), 1u);
    // One line from the start and one from the restart.
    EXPECT_EQ(log_->count("Starting proxy on"), 2u);
}

TEST_F(ProxyControlTest, EveryEngineCountsOnInTheTotalsOfItsControl) {
    const auto total = [&] { return control_.stats().connections_total.get(); };
    control_.start(engine_settings(), events_.show_error());
    ASSERT_TRUE(wait_until_listening());
    // The one connection is the probe made by wait_until_listening. The engine may count it
    // slightly after the client sees it succeed, hence the polling.
    ASSERT_TRUE(eventually([&] { return total() == 1; }));

    control_.restart(engine_settings(), events_.show_error());
    // The old engine's count has to survive its replacement, and no client has contacted the new
    // engine yet, so the total is still 1. The next probe makes it 2.
    EXPECT_EQ(total(), 1);
    ASSERT_TRUE(wait_until_listening());
    EXPECT_TRUE(eventually([&] { return total() == 2; }));
    control_.stop();
    EXPECT_EQ(control_.stats().connections_active, 0);
}

TEST_F(ProxyControlTest, AStopRightAfterTheStartStopsTheNewThread) {
    control_.start(engine_settings(), events_.show_error());
    // Deliberately without waiting for the port: the stop may arrive before the engine runs its
    // loop and must not get lost. A lost one would surface as the timeout notice.
    control_.stop();
    EXPECT_EQ(log_->count("did not stop within timeout"), 0u);
    EXPECT_TRUE(no_thread_named("proxy"));
    EXPECT_FALSE(accepts_connections());
}

// Clients that keep coming: each sends an init the engine cannot authenticate, so
// its session holds on, being drained, until the engine it reached stops.
class ClientStream {
public:
    ClientStream()
        : thread_([this] {
              asio::io_context io;
              std::vector<tcp::socket> open;
              while (!done_) {
                  tcp::socket socket(io);
                  asio::error_code ec;
                  socket.connect({asio::ip::make_address("127.0.0.1"), PORT}, ec);
                  // Connecting fails whenever the engine is between two runs; the write is then
                  // skipped and the loop simply tries again.
                  if (!ec) asio::write(socket, asio::buffer(std::string(64, 'x')), ec);
                  // Keeping the socket open prevents the client from ending the session; one that
                  // failed is closed at the end of the pass.
                  if (!ec) open.push_back(std::move(socket));
                  // Bounds the descriptors in use: the 51st socket pushes out the oldest.
                  if (open.size() > 50) open.erase(open.begin());
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~ClientStream() {
        // The flag has to be set before the join, or the loop would never end.
        done_ = true;
        thread_.join();
    }

private:
    // Must stay above thread_: members are initialised in declaration order, and the new thread
    // reads this flag at once.
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

TEST(ProxyControlRestarts, AHundredRestartsWhileSessionsRunAndTheDomainsAreRead) {
    auto log = LogCapture::attach();
    UserEvents events;
    const SourceTexts texts;
    // No pause at all, so each new engine binds the port immediately after the old one has let go
    // of it.
    ProxyControl control(texts, control_options(events, 0ms));
    TraySettings cfg = engine_settings();
    cfg.cfproxy = true;  // each run starts its domain refresh thread
    control.start(cfg, events.show_error());
    ASSERT_TRUE(wait_until_listening());
    {
        // Lives only in this block, so the clients are gone before the final check for a listening
        // engine.
        ClientStream clients;
        std::atomic<bool> done = false;
        // Reads the domains from a second thread while restarts replace the engine underneath; at
        // no moment may the list appear empty.
        std::thread reader([&] {
            while (!done) EXPECT_FALSE(control.cfproxy_domains().empty());
        });
        for (int i = 0; i < 100; ++i) control.restart(cfg, events.show_error());
        done = true;
        // The thread uses done and control by reference, so it has to end before this block does.
        reader.join();
    }
    EXPECT_TRUE(wait_until_listening());
    control.stop();
    log->detach();
    // The first start plus 100 restarts.
    EXPECT_EQ(log->count("Starting proxy on"), 101u);
    EXPECT_EQ(log->count("did not stop within timeout"), 0u);
    // A port not yet released by the previous engine would show up here as a message.
    EXPECT_THAT(events.all(), IsEmpty());
}

struct CopiedSetting {
    const char* key;
    TrayConfig value;
    // A pointer to member lets each row name the result field to compare, whatever settings key it
    // came from.
    int ProxyConfig::*field;
    int expected;
};

TEST(ProxyConfigFrom, CopiesTheSettingsWithTheirFloorsAndDefaults) {
    // Small values are raised to a floor: 2 KB would be 2048 bytes and becomes 4096, and -3
    // becomes 0. Values beyond the accepted range take the default instead: -1e20 gives 4, not 0,
    // and 3000000 KB, which is 3072000000 bytes and more than a 32-bit int holds, gives 256 KB.
    const CopiedSetting cases[] = {
        {"buf_kb", 2, &ProxyConfig::buffer_size, 4096},
        {"buf_kb", 256, &ProxyConfig::buffer_size, 262144},
        {"pool_size", -3, &ProxyConfig::pool_size, 0},
        {"port", 1555, &ProxyConfig::port, 1555},
        // Only a hand-edited file holds such values: the default stands in.
        {"port", "1555", &ProxyConfig::port, 1443},
        {"buf_kb", nullptr, &ProxyConfig::buffer_size, 256 * 1024},
        {"port", 1e10, &ProxyConfig::port, 1443},
        {"port", 70000, &ProxyConfig::port, 1443},
        {"pool_size", -1e20, &ProxyConfig::pool_size, 4},
        {"pool_size", 65, &ProxyConfig::pool_size, 4},
        {"buf_kb", 3000000, &ProxyConfig::buffer_size, 256 * 1024},
    };
    for (const auto& row : cases) {
        // Starts from valid settings and replaces one key, so only that value can cause the
        // difference.
        TrayConfig cfg = engine_settings().to_json();
        cfg[row.key] = row.value;
        const auto config = proxy_config_from(TraySettings::from_json(cfg));
        ASSERT_TRUE(config);
        EXPECT_EQ((*config).*row.field, row.expected) << row.key << " = " << row.value;
    }
}

TEST(ProxyConfigFrom, FillsTheRestAndLeavesFakeTlsAndProxyHeaderOff) {
    TrayConfig cfg = engine_settings("0.0.0.0").to_json();
    cfg["dc_ip"] = {"1:127.0.0.9", "4:127.0.0.8"};
    // Commas and spaces both separate. The repeated a.test is dropped, and B.test keeps its
    // capital letter.
    cfg["cfproxy_user_domain"] = "a.test, B.test a.test";
    // A list is accepted here, where the user domain above is given as one string.
    cfg["cfproxy_worker_domain"] = {"w.test"};
    cfg.erase("secret");
    const auto config = proxy_config_from(TraySettings::from_json(cfg));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->host, "0.0.0.0");
    // Compares with a fresh call, so the default secret has to be the same on every call within
    // one run.
    EXPECT_EQ(config->secret, default_config().secret);
    EXPECT_EQ(config->dc_redirects,
              (std::map<int, std::string>{{1, "127.0.0.9"}, {4, "127.0.0.8"}}));
    EXPECT_FALSE(config->fallback_cfproxy);
    EXPECT_THAT(config->cfproxy_user_domains, ElementsAre("a.test", "B.test"));
    EXPECT_THAT(config->cfproxy_worker_domains, ElementsAre("w.test"));
    EXPECT_EQ(config->fake_tls_domain, "");
    EXPECT_FALSE(config->proxy_protocol);
}

}  // namespace
}  // namespace quillmoor::test
