// Every route end to end through an engine, for every client kind: the test
// client, the engine with loopback endpoints, and loopback peers standing in for
// Telegram's gateway, Cloudflare and DCs.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillmoor::test {
namespace {

using peers::Transport;

struct RouteCase {
    // One run serves one client kind: with fake TLS on, plain clients are redirected.
    const char* name;
    std::function<void(ProxyConfig&)> configure;
    int dc;                       // which DC the clients ask for
    std::string route_line;       // what each carried session logs on its way
    bool stall_direct = false;    // the gateway names time out, fronting works
    std::string ready_line = {};  // logged once more before each session can start
};
void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.name;
}

class EveryRoute : public EngineTest,
                   public testing::WithParamInterface<std::tuple<RouteCase, bool>> {};

TEST_P(EveryRoute, CarriesEveryTransportByteExact) {
    const auto& [route, fake_tls] = GetParam();
    if (route.stall_direct) {
        gateway_->script(KWS2, {peers::Stall{}, peers::Echo{}});
        gateway_->script_fronted(KWS2, {peers::Accept{}, peers::Echo{}});
    }
    peers::TestTcpDc dc1({dc_address(1)});
    settings_.config.dc_redirects = {{2, GATEWAY_ADDRESS}};
    if (fake_tls) settings_.config.fake_tls_domain = "localhost";
    route.configure(settings_.config);
    start_engine();

    std::size_t sessions = 0;
    for (Transport transport :
         {Transport::abridged, Transport::intermediate, Transport::padded_intermediate}) {
        if (!route.ready_line.empty()) {
            ASSERT_TRUE(log_->wait_for(route.ready_line, sessions + 1));
        }
        auto client = fake_tls ? peers::TestClient::connect_ee(ENGINE_PORT, ENGINE_SECRET,
                                                               "localhost", transport, route.dc)
                               : peers::TestClient::connect_dd(ENGINE_PORT, ENGINE_SECRET,
                                                               transport, route.dc);
        const peers::Bytes payload = peers::random_bytes(4096);
        const auto sent = client.send_packet(payload);
        const auto echoed = client.recv_packet(15s);
        ASSERT_TRUE(echoed) << peers::name_of(transport) << (fake_tls ? " ee" : " dd") << "\n"
                            << log_->text();
        EXPECT_EQ(echoed->bytes, sent);
        ++sessions;
        EXPECT_TRUE(log_->wait_for(route.route_line, sessions)) << log_->text();
    }
    stop_engine();
    EXPECT_EQ(delta(&Stats::connections_active), 0);
    EXPECT_TRUE(gateway_->violations().empty()) << gateway_->violations().front();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, EveryRoute,
    testing::Combine(
        testing::Values(
            RouteCase{"PooledGateway", [](ProxyConfig& c) { c.pool_size = 4; }, 2,
                      "] DC2 -> pool hit via 127.0.0.1", false, "WS pool refilled DC2: 4 ready"},
            RouteCase{"FreshGateway", [](ProxyConfig&) {}, 2,
                      "] DC2 -> wss://kws2.web.telegram.org/apiws via 127.0.0.1"},
            RouteCase{"FrontedGateway", [](ProxyConfig&) {}, 2, "] DC2 -> fronting", true},
            RouteCase{"WorkerDomain",
                      [](ProxyConfig& c) { c.cfproxy_worker_domains = {"w1.worker.test"}; }, 1,
                      "] DC1 -> trying CF worker w1.worker.test for 127.0.0.51"},
            RouteCase{"CfProxiedDomain",
                      [](ProxyConfig& c) {
                          c.fallback_cfproxy = true;
                          c.cfproxy_user_domains = {"cf1.test"};
                      },
                      1, "] DC1 -> trying CF proxy"},
            RouteCase{"DirectTcp", [](ProxyConfig&) {}, 1,
                      "] DC1 -> TCP fallback to 127.0.0.51:443"}),
        testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_ee" : "_dd");
    });

}  // namespace
}  // namespace quillmoor::test
