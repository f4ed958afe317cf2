// The engine running in this process on its own thread, as the tray runs it,
// with every route pointed at loopback peers: the test gateway (also playing
// Worker and Cloudflare-proxied domains, by name) and plain-TCP DCs.
#pragma once

#include "engine.hpp"
#include "log_capture.hpp"
#include "logging.hpp"
#include "stats.hpp"
#include "test_client.hpp"
#include "test_gateway.hpp"
#include "test_tcp_dc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace quillmoor::test {

using namespace std::chrono_literals;

inline const peers::Bytes ENGINE_SECRET(16, 0x3c);
inline constexpr std::uint16_t ENGINE_PORT = 1443;
inline constexpr const char* GATEWAY_ADDRESS = "127.0.0.1";
inline constexpr const char* KWS2 = "kws2.web.telegram.org";

// The address each DC's own server has in these tests (see tests/hosts for names).
inline std::string dc_address(int dc) {
    return "127.0.0." + std::to_string(dc == 203 ? 56 : 50 + dc);
}

// One authority per process: the engine reads SSL_CERT_FILE once.
inline const peers::TestCa& engine_ca() {
    return peers::trusted_test_ca(
        {"w1.worker.test", "w2.worker.test", "w3.worker.test", "*.cf1.test", "*.cf2.test"});
}

// Every address of an engine's endpoints on loopback, and every wait short.
inline EngineSettings loopback_engine_settings() {
    EngineSettings settings;
    ProxyConfig& c = settings.config;
    c.port = ENGINE_PORT;
    c.host = "127.0.0.1";
    c.secret = "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c";
    c.dc_redirects = {{2, GATEWAY_ADDRESS}, {4, GATEWAY_ADDRESS}};
    c.pool_size = 0;
    c.fallback_cfproxy = false;
    settings.endpoints.dc_addresses.clear();
    for (int dc : {1, 2, 3, 4, 5, 203}) settings.endpoints.dc_addresses[dc] = dc_address(dc);
    // Nothing listens there: a download fails at once.
    settings.endpoints.cfproxy_domains_url = "https://127.0.0.1:9/cfproxy-domains.txt";
    settings.endpoints.pinned_hosts.clear();
    Timeouts& t = settings.timeouts;
    // Long enough for a loopback TLS handshake on a loaded machine, short enough
    // that the tests of stalled peers end soon.
    t.handshake_read = 1s;
    t.gateway_connect = 400ms;
    t.gateway_connect_after_failure = 300ms;
    t.pool_connect = 400ms;
    t.fallback_connect = 400ms;
    t.masking_connect = 400ms;
    t.close = 500ms;
    t.retry_pause = 100ms;
    t.listener_check = 200ms;
    return settings;
}

class EngineTest : public testing::Test {
protected:
    void SetUp() override {
        peers::GatewayOptions options;
        options.addresses = {GATEWAY_ADDRESS, "127.0.0.21", "127.0.0.22",
                             "127.0.0.23",    "127.0.0.31", "127.0.0.32"};
        gateway_ = std::make_unique<peers::TestGateway>(engine_ca(), options);
        log_ = LogCapture::attach();
        set_root_level(spdlog::level::debug);
    }

    void TearDown() override {
        stop_engine();
        log_->detach();
    }

    void start_engine() {
        before_ = stats_;
        engine_ = std::make_unique<Engine>(settings_, stats_);
        engine_thread_ = std::thread([this] { engine_->run(stop_); });
        ASSERT_TRUE(log_->wait_for("tg://proxy?")) << log_->text();
    }

    // Stops the engine; afterwards its state may be read from this thread.
    void stop_engine() {
        if (!engine_thread_.joinable()) return;
        stop_.set();
        engine_thread_.join();
    }

    // The engine of the test, once started; read its state after stopping it.
    Engine& engine() { return *engine_; }
    const RoutingMemory& routing() const { return engine_->routing(); }
    bool fronting() const { return routing().fronting(engine_->now()); }
    bool address_barred(const std::string& address) const {
        return routing().plan("?", address, true, engine_->now()).way ==
               RoutingMemory::Way::fallback_address_timed_out;
    }
    bool cooling_down(const std::string& dc_key) const {
        return routing().plan(dc_key, "?", false, engine_->now()).short_timeout;
    }

    peers::TestClient client(std::int16_t dc_index,
                             peers::Transport transport = peers::Transport::intermediate) {
        return peers::TestClient::connect_dd(ENGINE_PORT, ENGINE_SECRET, transport, dc_index);
    }

    // A session that must be carried: one packet there and back.
    void carried_session(std::int16_t dc_index) {
        auto c = client(dc_index);
        const auto sent = c.send_packet(peers::Bytes(32, 0x5e));
        const auto echoed = c.recv_packet(10s);
        ASSERT_TRUE(echoed) << log_->text();
        EXPECT_EQ(echoed->bytes, sent);
    }

    // How far a counter moved since the engine started.
    std::int64_t delta(Counter Stats::*counter) const { return stats_.*counter - before_.*counter; }

    EngineSettings settings_ = loopback_engine_settings();
    std::unique_ptr<peers::TestGateway> gateway_;
    std::shared_ptr<LogCapture> log_;

private:
    Stats stats_;
    Stats before_;
    StopEvent stop_;
    std::unique_ptr<Engine> engine_;
    std::thread engine_thread_;
};

}  // namespace quillmoor::test
