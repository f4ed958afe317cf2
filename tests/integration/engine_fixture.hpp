// The engine running in this process on its own thread, as the tray runs it,
// with every route pointed at loopback peers: the test gateway (also playing
// Worker and Cloudflare-proxied domains, by name) and plain-TCP DCs.
#pragma once

#include "config.hpp"
#include "log_capture.hpp"
#include "logging.hpp"
#include "server.hpp"
#include "stats.hpp"
#include "test_client.hpp"
#include "test_gateway.hpp"
#include "test_tcp_dc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace quillmoor::test {

using namespace std::chrono_literals;

inline const peers::Bytes ENGINE_SECRET(16, 0x3c);
inline constexpr std::uint16_t ENGINE_PORT = 1443;
inline constexpr const char* GATEWAY_ADDRESS = "127.0.0.1";

// The address each DC's own server has in these tests (see tests/hosts for names).
inline std::string dc_address(int dc) {
    return "127.0.0." + std::to_string(dc == 203 ? 56 : 50 + dc);
}

// One authority per process: the engine reads SSL_CERT_FILE once.
inline const peers::TestCa& engine_ca() {
    static const peers::TestCa ca(
        {"w1.worker.test", "w2.worker.test", "w3.worker.test", "*.cf1.test", "*.cf2.test"});
    static const bool trusted = ::setenv("SSL_CERT_FILE", ca.ca_path().c_str(), 1) == 0;
    (void)trusted;
    return ca;
}

class EngineTest : public testing::Test {
protected:
    void SetUp() override {
        saved_config_ = proxy_config;
        saved_dc_ips_ = DC_DEFAULT_IPS;
        ProxyConfig& c = proxy_config;
        c.port = ENGINE_PORT;
        c.host = "127.0.0.1";
        c.secret = "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c";
        c.dc_redirects = {{2, GATEWAY_ADDRESS}, {4, GATEWAY_ADDRESS}};
        c.pool_size = 0;
        c.fallback_cfproxy = false;
        c.cfproxy_user_domains.clear();
        c.cfproxy_worker_domains.clear();
        for (int dc : {1, 2, 3, 4, 5, 203}) DC_DEFAULT_IPS[dc] = dc_address(dc);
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
        proxy_config = saved_config_;
        DC_DEFAULT_IPS = saved_dc_ips_;
    }

    void start_engine() {
        before_ = stats;
        engine_ = std::thread([this] { run_proxy(&stop_); });
        ASSERT_TRUE(log_->wait_for("tg://proxy?")) << log_->text();
    }

    // Stops the engine; afterwards its state may be read from this thread.
    void stop_engine() {
        if (!engine_.joinable()) return;
        stop_.set();
        engine_.join();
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

    std::int64_t delta(Counter Stats::*counter) const {
        return stats.*counter - before_.*counter;
    }

    std::unique_ptr<peers::TestGateway> gateway_;
    std::shared_ptr<LogCapture> log_;

private:
    ProxyConfig saved_config_;
    std::map<int, std::string> saved_dc_ips_;
    Stats before_;
    StopEvent stop_;
    std::thread engine_;
};

}  // namespace quillmoor::test
