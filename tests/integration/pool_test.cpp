// The gateway and Worker connection pools of an engine against the test
// gateway, driven by the engine's event loop on the test thread and a clock
// the tests set.
#include "pool.hpp"
#include "config.hpp"
#include "engine.hpp"
#include "engine_fixture.hpp"
#include "log_capture.hpp"
#include "logging.hpp"
#include "routing.hpp"
#include "stats.hpp"
#include "test_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace quillmoor {
namespace {

namespace peers = quillmoor::peers;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr double START_TIME = 1000;
const std::string GATEWAY_IP = "127.0.0.1";
const std::string FIRST_NAME = "kws2.web.telegram.org";
const std::string SECOND_NAME = "kws2-1.web.telegram.org";
// The test authority names it, and it resolves to the gateway's 127.0.0.1.
const std::string WORKER_DOMAIN = "localhost";

// One authority for the whole process: the engine reads SSL_CERT_FILE once,
// when its TLS context is first made.
// Gateway DC 2 at 127.0.0.1 and DC 1 behind the Worker domain; the gateway
// listens on every address a test points a DC at. A test changes `settings_`
// before its first use of `engine()`, which builds the engine from them.
class PoolTest : public testing::Test {
protected:
    void SetUp() override {
        settings_.clock = [this] { return now_; };
        ProxyConfig& c = settings_.config;
        c.pool_size = 4;
        c.dc_redirects = {{2, GATEWAY_IP}};
        c.cfproxy_worker_domains = {WORKER_DOMAIN};
        settings_.endpoints.dc_addresses = {{1, "127.0.1.1"}, {2, "127.0.1.2"}};
        // What a stalled upgrade costs an attempt.
        settings_.timeouts.pool_connect = 400ms;

        peers::GatewayOptions options;
        options.addresses = {GATEWAY_IP, "127.0.0.2", "127.0.0.4"};
        gateway_ = std::make_unique<peers::TestGateway>(peers::trusted_test_ca(), options);
        log_ = test::LogCapture::attach();
        saved_level_ = engine_log().level();
        set_root_level(spdlog::level::debug);
    }

    void TearDown() override {
        end_engine();
        set_root_level(saved_level_);
        log_->detach();
    }

    Engine& engine() {
        if (!engine_) engine_ = std::make_unique<Engine>(settings_, stats_);
        return *engine_;
    }

    // Shuts the pools down as the engine does before its loop ends, and
    // drops the engine; the next use of engine() builds a new one.
    void end_engine() {
        if (!engine_) return;
        bool finished = false;
        asio::co_spawn(
            engine_->loop(),
            [](Engine& e) -> asio::awaitable<void> {
                co_await e.ws_pool().shut_down();
                co_await e.cf_worker_pool().shut_down();
            }(*engine_),
            [&](std::exception_ptr) { finished = true; });
        EXPECT_TRUE(run_until([&] { return finished; })) << "the pools did not shut down";
        engine_.reset();
    }

    // Runs the engine's loop until `done` holds; false when `limit` passes first.
    bool run_until(const std::function<bool()>& done, milliseconds limit = 5s) {
        auto& loop = engine().loop();
        const auto deadline = steady_clock::now() + limit;
        while (!done()) {
            if (steady_clock::now() >= deadline) return false;
            loop.restart();
            if (loop.run_for(10ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void run_for(milliseconds duration) {
        engine().loop().restart();
        engine().loop().run_for(duration);
    }

    bool wait_for_line(const std::string& text, std::size_t count = 1, milliseconds limit = 5s) {
        return run_until([&] { return log_->count(text) >= count; }, limit);
    }

    // Every engine of a test counts from zero into the test's own counters.
    std::int64_t delta(Counter Stats::*counter) const { return stats_.*counter; }

    EngineSettings settings_ = test::loopback_engine_settings();
    double now_ = START_TIME;
    std::unique_ptr<peers::TestGateway> gateway_;
    std::shared_ptr<test::LogCapture> log_;

private:
    Stats stats_;
    std::unique_ptr<Engine> engine_;
    spdlog::level::level_enum saved_level_ = spdlog::level::info;
};

// What the tests that hold for both pools need to know about one of them.
struct PoolCase {
    const char* name;
    std::string host;  // Host of the key's connections
    std::string pool;  // as its log lines name it
    std::string dc;
    double stale_age;  // just over the pool's age limit
    Counter Stats::*hits;
    Counter Stats::*misses;
    std::function<void(Engine&)> warmup;
    std::function<std::unique_ptr<RawWebSocket>(Engine&)> get;
    std::function<asio::awaitable<void>(Engine&)> shut_down;

    std::string refilled(const std::string& ready = "") const {
        return pool + " refilled " + dc + ": " + ready;
    }
    std::string hit(const std::string& detail) const {
        return pool + " hit " + dc + " (" + detail + ")";
    }
};
void PrintTo(const PoolCase& c, std::ostream* out) {
    *out << c.name;
}

const PoolCase GATEWAY_POOL{
    "Gateway",
    FIRST_NAME,
    "WS pool",
    "DC2",
    121,
    &Stats::pool_hits,
    &Stats::pool_misses,
    [](Engine& e) { e.ws_pool().warmup(); },
    [](Engine& e) { return e.ws_pool().get(2, false, GATEWAY_IP, ws_domains(2, false)); },
    [](Engine& e) { return e.ws_pool().shut_down(); }};

const PoolCase WORKER_POOL{
    "Worker",
    WORKER_DOMAIN,
    "CF worker pool",
    "DC1",
    101,
    &Stats::cf_pool_hits,
    &Stats::cf_pool_misses,
    [](Engine& e) { e.cf_worker_pool().warmup(); },
    [](Engine& e) { return e.cf_worker_pool().get(1, WORKER_DOMAIN, "127.0.1.1"); },
    [](Engine& e) { return e.cf_worker_pool().shut_down(); }};

class BothPoolsTest : public PoolTest, public testing::WithParamInterface<PoolCase> {
protected:
    std::unique_ptr<RawWebSocket> get() { return GetParam().get(engine()); }
    void warmup() { GetParam().warmup(engine()); }
    bool wait_for_refills(std::size_t count) { return wait_for_line(GetParam().refilled(), count); }
    std::size_t requests() const { return gateway_->connection_count(GetParam().host); }
};

TEST_P(BothPoolsTest, SizeZeroNeverConnectsAndEveryGetMisses) {
    settings_.config.pool_size = 0;
    warmup();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(), nullptr);
    run_for(300ms);
    EXPECT_EQ(delta(GetParam().misses), 3);
    EXPECT_EQ(delta(GetParam().hits), 0);
    EXPECT_TRUE(gateway_->connections().empty());
}

TEST_P(BothPoolsTest, GetRightAfterWarmupMissesAndStartsNoSecondRefill) {
    warmup();
    EXPECT_EQ(get(), nullptr);
    EXPECT_EQ(delta(GetParam().misses), 1);
    ASSERT_TRUE(wait_for_refills(1)) << log_->text();
    run_for(200ms);
    EXPECT_EQ(log_->count(GetParam().refilled("4 ready")), 1u) << log_->text();
    EXPECT_EQ(requests(), 4u);
}

TEST_P(BothPoolsTest, TakenConnectionIsReplacedByExactlyOneNew) {
    warmup();
    ASSERT_TRUE(wait_for_refills(1)) << log_->text();
    const auto taken = get();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(delta(GetParam().hits), 1);
    EXPECT_EQ(log_->count(GetParam().hit("age=0.0s, left=3")), 1u) << log_->text();
    ASSERT_TRUE(wait_for_refills(2)) << log_->text();
    EXPECT_EQ(log_->count(GetParam().refilled("4 ready")), 2u) << log_->text();
    EXPECT_EQ(requests(), 5u);
}

TEST_P(BothPoolsTest, StaleConnectionIsClosedAndTheNextOneHandedOut) {
    settings_.config.pool_size = 2;
    warmup();
    ASSERT_TRUE(wait_for_refills(1)) << log_->text();
    // Taking one 50 s later leaves the other behind a younger replacement.
    now_ += 50;
    const auto taken = get();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(log_->count(GetParam().hit("age=50.0s, left=1")), 1u) << log_->text();
    ASSERT_TRUE(wait_for_refills(2)) << log_->text();
    EXPECT_EQ(log_->count(GetParam().refilled("2 ready")), 2u) << log_->text();
    const std::int64_t hits_before = delta(GetParam().hits);

    now_ = START_TIME + GetParam().stale_age;
    const auto fresh = get();
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->is_closed());
    EXPECT_EQ(delta(GetParam().hits) - hits_before, 1);
    EXPECT_EQ(delta(GetParam().misses), 0);
    const std::string age = std::to_string(static_cast<int>(GetParam().stale_age) - 50);
    EXPECT_EQ(log_->count(GetParam().hit("age=" + age + ".0s, left=0")), 1u) << log_->text();
    // The test holds two of the key's connections and the refill's are idle,
    // so the one close frame that arrives is the stale one's.
    const auto closes = [&] {
        const auto all = gateway_->connections();
        return std::count_if(all.begin(), all.end(), [&](const auto& c) {
            return c.host == GetParam().host && c.client_close.has_value();
        });
    };
    EXPECT_TRUE(run_until([&] { return closes() > 0; }));
    run_for(100ms);
    EXPECT_EQ(closes(), 1);
}

// An idle gateway, or a NAT while the machine slept, dropped them: handing
// one out would fail the session that takes it.
TEST_P(BothPoolsTest, ConnectionsThePeerEndedAreNotHandedOut) {
    settings_.config.pool_size = 2;
    gateway_->script(GetParam().host, {peers::Accept{}, peers::Hangup{}});
    warmup();
    ASSERT_TRUE(wait_for_refills(1)) << log_->text();
    // The gateway hangs up right after each upgrade; its end is recorded only
    // once we close, so give the FINs time to arrive. The loop has nothing to
    // do meanwhile, so the wait is the thread's own.
    std::this_thread::sleep_for(500ms);
    gateway_->script(GetParam().host, {peers::Accept{}, peers::Echo{}});
    EXPECT_EQ(get(), nullptr);
    EXPECT_EQ(delta(GetParam().hits), 0);
    EXPECT_EQ(delta(GetParam().misses), 1);
    ASSERT_TRUE(wait_for_refills(2)) << log_->text();
    const auto fresh = get();
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->peer_gone());
}

TEST_P(BothPoolsTest, ShutDownDropsIdleConnectionsAndCancelsAStalledRefillAtOnce) {
    // Only a cancellation, not this timeout, can end the stalled attempt within the test.
    settings_.timeouts.pool_connect = 60s;
    warmup();
    ASSERT_TRUE(wait_for_refills(1)) << log_->text();
    gateway_->script(GetParam().host, {peers::Stall{}, peers::Echo{}});
    auto taken = get();
    ASSERT_NE(taken, nullptr);
    ASSERT_TRUE(run_until([&] { return requests() == 5; }));

    bool finished = false;
    asio::co_spawn(engine().loop(), GetParam().shut_down(engine()),
                   [&](std::exception_ptr) { finished = true; });
    run_for(5s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(engine().loop().stopped()) << "the loop still has work";
    EXPECT_EQ(log_->count(GetParam().refilled()), 1u) << log_->text();

    // The three idle connections and the stalled attempt are gone; the taken one stays.
    EXPECT_TRUE(gateway_->wait_until(
        [&](const auto& all) {
            return std::count_if(all.begin(), all.end(), [&](const auto& c) {
                       return c.host == GetParam().host && c.ended;
                   }) == 4;
        },
        2s));
    EXPECT_FALSE(taken->is_closed());

    // A new engine's pool starts empty. The taken connection belongs to the
    // old engine's loop, so it goes first.
    taken.reset();
    end_engine();
    EXPECT_EQ(get(), nullptr);
    EXPECT_EQ(delta(GetParam().misses), 1);
}

INSTANTIATE_TEST_SUITE_P(Pools, BothPoolsTest, testing::Values(GATEWAY_POOL, WORKER_POOL),
                         [](const auto& info) { return std::string(info.param.name); });

// How the answers to the upgrade end a gateway attempt: the first name's
// answer, the second name's, and what the one attempt of a size-1 pool made of them.
struct AnswerCase {
    const char* name;
    peers::UpgradeAnswer first;
    peers::UpgradeAnswer second;
    int ready;
    std::size_t second_name_requests;
};
void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class GatewayAnswersTest : public PoolTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(GatewayAnswersTest, OnlyARedirectMovesOnToTheNextName) {
    const auto& c = GetParam();
    settings_.config.pool_size = 1;
    gateway_->script(FIRST_NAME, {c.first, peers::Echo{}});
    gateway_->script(SECOND_NAME, {c.second, peers::Echo{}});
    EXPECT_EQ(GATEWAY_POOL.get(engine()), nullptr);
    // A stalled name costs the attempt its whole pool connect timeout.
    ASSERT_TRUE(wait_for_line(GATEWAY_POOL.refilled(), 1, 5s)) << log_->text();
    EXPECT_EQ(log_->count(GATEWAY_POOL.refilled(std::to_string(c.ready) + " ready")), 1u)
        << log_->text();
    EXPECT_EQ(gateway_->connection_count(FIRST_NAME), 1u);
    EXPECT_EQ(gateway_->connection_count(SECOND_NAME), c.second_name_requests);
}

const peers::Redirect ELSEWHERE{"https://elsewhere.example/"};

INSTANTIATE_TEST_SUITE_P(
    Answers, GatewayAnswersTest,
    testing::Values(AnswerCase{"Redirect", ELSEWHERE, peers::Accept{}, 1, 1},
                    AnswerCase{"Forbidden", peers::Forbidden{}, peers::Accept{}, 0, 0},
                    AnswerCase{"Timeout", peers::Stall{}, peers::Accept{}, 0, 0},
                    AnswerCase{"ClosedConnection", peers::Refuse{}, peers::Accept{}, 0, 0},
                    AnswerCase{"EveryNameRedirects", ELSEWHERE, ELSEWHERE, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// What fronted connections told the engine before the pool's attempt, each
// at its moment, and the server name the attempt then sends.
struct FrontingCase {
    const char* name;
    std::vector<std::pair<bool, double>> reports;  // worked, when
    std::string server_name;
};
void PrintTo(const FrontingCase& c, std::ostream* out) {
    *out << c.name;
}

class GatewayFrontingTest : public PoolTest, public testing::WithParamInterface<FrontingCase> {};

TEST_P(GatewayFrontingTest, ServerNameFollowsFrontingAndHostStaysTheGatewayName) {
    settings_.config.pool_size = 1;
    for (const auto& [worked, when] : GetParam().reports)
        engine().routing().fronting_worked(worked, when);
    EXPECT_EQ(GATEWAY_POOL.get(engine()), nullptr);
    ASSERT_TRUE(wait_for_line(GATEWAY_POOL.refilled())) << log_->text();
    EXPECT_EQ(log_->count(GATEWAY_POOL.refilled("1 ready")), 1u) << log_->text();
    const auto seen = gateway_->connections();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].server_name, GetParam().server_name);
    EXPECT_EQ(seen[0].host, FIRST_NAME);
}

INSTANTIATE_TEST_SUITE_P(
    Fronting, GatewayFrontingTest,
    testing::Values(
        FrontingCase{"Active", {{true, START_TIME}}, std::string(FRONTING_HOST)},
        FrontingCase{"Off", {}, FIRST_NAME},
        FrontingCase{"Expired", {{true, START_TIME - FRONTING_COOLDOWN - 1}}, FIRST_NAME},
        FrontingCase{
            "FailedSince", {{true, START_TIME - 10}, {false, START_TIME - 5}}, FIRST_NAME}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolTest, NewEngineStartsWithFrontingOff) {
    engine().routing().fronting_worked(true, now_);
    ASSERT_TRUE(engine().routing().fronting(now_));
    end_engine();
    EXPECT_FALSE(engine().routing().fronting(now_));
}

TEST_F(PoolTest, WarmupFillsGatewayDcsWithAndWithoutMediaAndTheOthersThroughTheWorker) {
    settings_.config.pool_size = 1;
    settings_.config.dc_redirects = {{2, "127.0.0.2"}, {4, "127.0.0.4"}};
    settings_.endpoints.dc_addresses = {{1, "127.0.1.1"}, {2, "127.0.1.2"}, {3, "127.0.1.3"},
                                        {4, "127.0.1.4"}, {5, "127.0.1.5"}, {203, "127.0.1.203"}};
    engine().ws_pool().warmup();
    engine().cf_worker_pool().warmup();
    EXPECT_EQ(log_->count("WS pool warmup started for 2 DC(s)"), 1u) << log_->text();
    EXPECT_EQ(log_->count("CF worker pool warmup started for 4 DC(s)"), 1u) << log_->text();

    ASSERT_TRUE(wait_for_line(" refilled DC", 8)) << log_->text();
    std::vector<std::string> seen;
    for (const auto& c : gateway_->connections())
        seen.push_back(c.local_address + " " + c.host + " " + c.path);
    EXPECT_THAT(seen,
                testing::UnorderedElementsAre("127.0.0.2 kws2.web.telegram.org /apiws",
                                              "127.0.0.2 kws2-1.web.telegram.org /apiws",
                                              "127.0.0.4 kws4.web.telegram.org /apiws",
                                              "127.0.0.4 kws4-1.web.telegram.org /apiws",
                                              "127.0.0.1 localhost /apiws?dst=127.0.1.1&dc=1",
                                              "127.0.0.1 localhost /apiws?dst=127.0.1.3&dc=3",
                                              "127.0.0.1 localhost /apiws?dst=127.0.1.5&dc=5",
                                              "127.0.0.1 localhost /apiws?dst=127.0.1.203&dc=203"));
}

}  // namespace
}  // namespace quillmoor
