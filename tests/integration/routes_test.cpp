// Every route end to end through the real program, for every client kind:
// the test client, quillmoor-proxy (defaults but for loopback targets) and
// loopback peers standing in for Telegram's gateway, Cloudflare and DCs.
#include "proxy_fixture.hpp"
#include "test_client.hpp"
#include "test_gateway.hpp"
#include "test_tcp_dc.hpp"

#include <gtest/gtest.h>

namespace quillmoor::test {
namespace {

using peers::Transport;
using namespace std::chrono_literals;

constexpr const char* KWS2 = "kws2.web.telegram.org";
constexpr const char* DC1_ADDRESS = "127.0.0.51";

const peers::TestCa& routes_ca() {
    static const peers::TestCa ca({"w1.worker.test", "*.cf1.test"});
    return ca;
}

struct RouteCase {
    // One run serves one client kind: with fake TLS on, plain clients are redirected.
    const char* name;
    std::vector<std::string> args;  // besides the secret and -v
    int dc;                         // which DC the clients ask for
    std::string route_line;         // what each carried session logs on its way
    bool stall_direct = false;      // the gateway names time out, fronting works
    std::string ready_line = {};    // logged once more before each session can start
};
void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.name;
}

class EveryRoute : public ProxyTest,
                   public testing::WithParamInterface<std::tuple<RouteCase, bool>> {};

TEST_P(EveryRoute, CarriesEveryTransportByteExact) {
    const auto& [route, fake_tls] = GetParam();
    peers::GatewayOptions options;
    options.addresses = {"127.0.0.1", "127.0.0.21", "127.0.0.31"};
    peers::TestGateway gateway(routes_ca(), options);
    if (route.stall_direct) {
        gateway.script(KWS2, {peers::Stall{}, peers::Echo{}});
        gateway.script_fronted(KWS2, {peers::Accept{}, peers::Echo{}});
    }
    peers::TcpDcOptions dc_options;
    dc_options.address = DC1_ADDRESS;
    peers::TestTcpDc dc1(dc_options);

    std::vector<std::string> args = {"--dc-ip", "2:127.0.0.1"};
    if (fake_tls) args.insert(args.end(), {"--fake-tls-domain", "localhost"});
    args.insert(args.end(), route.args.begin(), route.args.end());
    ProxyTest::start(args, {"SSL_CERT_FILE=" + routes_ca().ca_path().string()});

    std::size_t sessions = 0;
    for (Transport transport :
         {Transport::abridged, Transport::intermediate, Transport::padded_intermediate}) {
        {
            if (!route.ready_line.empty())
                ASSERT_TRUE(proxy_->wait_for_stderr_count(route.ready_line, sessions + 1));
            auto client =
                fake_tls
                    ? peers::TestClient::connect_ee(PORT, SECRET, "localhost", transport, route.dc)
                    : peers::TestClient::connect_dd(PORT, SECRET, transport, route.dc);
            const peers::Bytes payload = peers::random_bytes(4096);
            const auto sent = client.send_packet(payload);
            const auto echoed = client.recv_packet(15s);
            ASSERT_TRUE(echoed) << peers::name_of(transport) << (fake_tls ? " ee" : " dd") << "\n"
                                << proxy_->stderr_text();
            EXPECT_EQ(echoed->bytes, sent);
            ++sessions;
            EXPECT_TRUE(proxy_->wait_for_stderr_count(route.route_line, sessions))
                << proxy_->stderr_text();
        }
    }
    const std::string final_stats = stop();
    EXPECT_NE(final_stats.find(" active=0 "), std::string::npos) << final_stats;
    EXPECT_TRUE(gateway.violations().empty()) << gateway.violations().front();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, EveryRoute,
    testing::Combine(
        testing::Values(
            RouteCase{"PooledGateway",
                      {"--pool-size", "4", "--no-cfproxy"},
                      2,
                      "] DC2 -> pool hit via 127.0.0.1",
                      false,
                      "WS pool refilled DC2: 4 ready"},
            RouteCase{"FreshGateway",
                      {"--no-cfproxy"},
                      2,
                      "] DC2 -> wss://kws2.web.telegram.org/apiws via 127.0.0.1"},
            RouteCase{"FrontedGateway", {"--no-cfproxy"}, 2, "] DC2 -> fronting", true},
            RouteCase{"WorkerDomain",
                      {"--no-cfproxy", "--cfproxy-worker-domain", "w1.worker.test"},
                      1,
                      "] DC1 -> trying CF worker w1.worker.test for 127.0.0.51"},
            RouteCase{
                "CfProxiedDomain", {"--cfproxy-domain", "cf1.test"}, 1, "] DC1 -> trying CF proxy"},
            RouteCase{"DirectTcp", {"--no-cfproxy"}, 1, "] DC1 -> TCP fallback to 127.0.0.51:443"}),
        testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_ee" : "_dd");
    });

}  // namespace
}  // namespace quillmoor::test
