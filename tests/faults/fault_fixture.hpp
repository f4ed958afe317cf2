// The real quillmoor-proxy, with a short keepalive bound, between the test
// gateway and clients that a fault row makes misbehave; each row measures
// the proxy's footprint around the fault and prints a summary line.
#pragma once

#include "footprint.hpp"
#include "proxy_fixture.hpp"
#include "raw_client.hpp"
#include "test_gateway.hpp"

#include <gtest/gtest.h>

namespace quillmoor::test {

using namespace std::chrono_literals;

constexpr const char* DC2_NAME = "kws2.web.telegram.org";
// A Worker domain on loopback (see tests/hosts): a route after the gateway's
// that never leads to Telegram's own addresses.
constexpr const char* WORKER_NAME = "w1.worker.test";
constexpr const char* WORKER_ADDRESS = "127.0.0.21";
// A silent peer must be found within this bound (seconds).
constexpr int KEEPALIVE_BOUND = 3;
// Waits for an outcome are generous: never a measure, only a limit on a hang.
constexpr std::chrono::milliseconds OUTCOME_CEILING = 10 * std::chrono::seconds(KEEPALIVE_BOUND);

class FaultTest : public ProxyTest {
protected:
    peers::TestGateway& start_gateway(peers::GatewayOptions options = {}) {
        gateway_ = std::make_unique<peers::TestGateway>(ca_, std::move(options));
        return *gateway_;
    }

    // Starts the proxy with the short bound and `extra`, trusting the test
    // authority; the row's measures start here.
    void start_proxy(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--keepalive", std::to_string(KEEPALIVE_BOUND)});
        start(extra, {"SSL_CERT_FILE=" + ca_.ca_path().string()});
        meter_.emplace(proxy_->pid());
    }

    RawClient connect_client(std::int16_t dc = 2, std::optional<int> receive_buffer = {}) {
        return RawClient::connect("127.0.0.1", PORT, SECRET, dc, peers::Transport::intermediate,
                                  receive_buffer);
    }

    // The row's measures start again here, once the proxy has settled (its pool filled, say).
    void measure_from_here() { meter_.emplace(proxy_->pid()); }
    RowMeter& meter() { return *meter_; }
    std::optional<double> seconds_until_freed() {
        return meter_->seconds_until_freed(OUTCOME_CEILING);
    }
    // Seconds from the fault until the proxy logs `text`; nothing if it does not.
    std::optional<double> seconds_until_logged(const std::string& text) {
        if (!proxy_->wait_for_stderr(text, OUTCOME_CEILING)) return std::nullopt;
        return meter_->seconds_since_injection();
    }
    // What became of the session, with the reason its close line gives.
    std::string session_outcome(std::optional<double> freed) {
        if (!freed) return "session still held";
        const std::string line = line_with("WS session closed (");
        const auto from = line.find('(') + 1;
        return "session freed (" + line.substr(from, line.find("): ", from) - from) + ")";
    }

    peers::TestCa ca_{{WORKER_NAME}};
    std::unique_ptr<peers::TestGateway> gateway_;
    std::optional<RowMeter> meter_;
};

}  // namespace quillmoor::test
