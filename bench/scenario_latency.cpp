// 1 KiB requests and their answers, one at a time over 100 sessions, on four
// paths in turn: the bench's own TLS WebSocket client straight to the test
// gateway (direct), the same client through socat, and a Telegram client
// through the proxy, plain ("dd") and with fake TLS ("ee"). What socat and the
// proxy add is each one's latency minus the direct one.
#include <asio/ssl/context.hpp>

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "bench_clients.hpp"
#include "proxy_run.hpp"
#include "scenarios.hpp"
#include "test_gateway.hpp"

namespace quillmoor::bench {

namespace {

using namespace std::chrono_literals;

// The proxy may add at most this many times what socat adds.
constexpr double latency_target = 1.5;
constexpr std::uint16_t socat_port = 8443;
const std::string gateway_host = "kws2.web.telegram.org";

// The values index path_names, open and ms, so the names must stay in this order and path_count
// must stay last.
enum Path { direct, socat, proxy, proxy_ee, path_count };
const std::array<const char*, path_count> path_names{"direct", "socat", "proxy", "proxy_ee"};
// The proxy's paths, as the table names them.
const std::array<std::pair<Path, const char*>, 2> proxy_paths{
    {{proxy, "plain"}, {proxy_ee, "fake TLS"}}};

// Times one request and its answer. The clock stops before the comparison, so checking the echo
// costs nothing in the figures. An answer longer than the request passes as long as it begins with
// the request's bytes; a short or different one throws and ends the scenario.
awaitable<double> timed_exchange(Exchanger& session, const Bytes& payload) {
    const auto start = Clock::now();
    co_await session.send_packet(payload);
    const peers::Packet answer = co_await session.recv_packet();
    const double ms = ms_since(start);
    if (answer.payload().size() < payload.size() ||
        !std::equal(payload.begin(), payload.end(), answer.payload().begin()))
        throw std::runtime_error("an answer did not echo its request");
    co_return ms;
}

// Needs at least one time, since the mean divides by the count.
Json path_json(const std::vector<double>& ms) {
    return Json{
        {"p50_ms", percentile(ms, 50)},
        {"p99_ms", percentile(ms, 99)},
        {"mean_ms", std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size())}};
}

}  // namespace

Json run_latency(const Settings& settings, Table& table) {
    const std::size_t sessions = settings.quick ? 20 : 100;
    const std::size_t exchanges = settings.quick ? 500 : 5000;
    peers::TestCa ca;
    peers::GatewayOptions options;
    options.keep_packets = false;
    peers::TestGateway gateway(ca, options);
    SocatRun relay(socat_port, 443, true);
    const std::vector<std::string> dc_arguments{"--dc-ip", "2:127.0.0.1"};
    // Both proxies run through the whole scenario, each on its own port, so that their paths can
    // take turns with the other two.
    ProxyRun plain_proxy(settings, ca.ca_path(), dc_arguments);
    ProxyRun fake_tls_proxy(settings, ca.ca_path(), with_fake_tls(dc_arguments),
                            fake_tls_proxy_port);
    asio::ssl::context tls = ca.client_context();
    asio::io_context io;
    // Declared after io, so the sessions are destroyed before the context they run on.
    std::array<std::vector<std::unique_ptr<Exchanger>>, path_count> open;
    const Bytes payload = peers::random_bytes(1024);

    run_task(
        io,
        [&]() -> awaitable<void> {
            // Each pass opens one session on every path, one after another, so an index stands for
            // the same place in the opening order on all four.
            for (std::size_t i = 0; i < sessions; ++i) {
                auto straight = std::make_unique<GatewayClient>(io.get_executor(), tls);
                co_await straight->open(endpoint_of("127.0.0.1", 443), gateway_host, 2);
                auto relayed = std::make_unique<GatewayClient>(io.get_executor(), tls);
                // Needed only once: after the first connection has been accepted, the later passes
                // know that socat listens.
                if (i == 0) {
                    // socat may still be starting: wait until it listens.
                    auto probe =
                        co_await connect_when_listening(endpoint_of("127.0.0.1", socat_port), 5s);
                    // The probe only shows that the port answers; the relayed client makes a
                    // connection of its own.
                    probe.close();
                }
                co_await relayed->open(endpoint_of("127.0.0.1", socat_port), gateway_host, 2);
                auto proxied = std::make_unique<ProxyClient>(io.get_executor());
                co_await proxied->open(endpoint_of("127.0.0.1", proxy_port), 2);
                auto disguised =
                    std::make_unique<FakeTlsProxyClient>(io.get_executor(), fake_tls_domain);
                co_await disguised->open(endpoint_of("127.0.0.1", fake_tls_proxy_port), 2);
                open[direct].push_back(std::move(straight));
                open[socat].push_back(std::move(relayed));
                open[proxy].push_back(std::move(proxied));
                open[proxy_ee].push_back(std::move(disguised));
                // A first exchange on each, left out of the figures.
                for (auto& path : open) co_await timed_exchange(*path.back(), payload);
            }
        },
        120s, "opening the latency sessions");

    std::array<std::vector<double>, path_count> ms;
    run_task(
        io,
        [&]() -> awaitable<void> {
            for (std::size_t i = 0; i < exchanges; ++i)
                for (std::size_t step = 0; step < path_count; ++step) {
                    // The paths take turns in a rotating order, so load that comes and goes
                    // falls on all of them alike.
                    const std::size_t path = (i + step) % path_count;
                    // Each exchange is awaited before the next begins, so the paths never compete
                    // with each other. Pass 0 goes direct, socat, proxy, proxy_ee; pass 1 starts
                    // at socat and ends with direct. A full run gives each session 5000 / 100 = 50
                    // exchanges, a quick one 500 / 20 = 25.
                    ms[path].push_back(co_await timed_exchange(*open[path][i % sessions], payload));
                }
        },
        300s, "the timed exchanges");
    open = {};
    io.run_for(100ms);

    Json result{{"sessions", sessions},
                {"exchanges_per_path", exchanges},
                {"payload_bytes", payload.size()}};
    for (std::size_t path = 0; path < path_count; ++path)
        result[path_names[path]] = path_json(ms[path]);
    // What a path adds is the difference between two percentiles, each taken over its own path's
    // times, not a percentile of differences between paired exchanges.
    for (const double p : {50.0, 99.0}) {
        const std::string name = "p" + fixed(p, 0);
        const double base = percentile(ms[direct], p);
        const double socat_added = percentile(ms[socat], p) - base;
        // Noise can make socat look as fast as the direct path or faster. A ratio to zero or to a
        // negative number would mean nothing, so the JSON then gets null with "met" false, and the
        // table shows "n/a".
        const bool comparable = socat_added > 0;
        Json& added = result["added_" + name];
        added["socat_ms"] = socat_added;
        for (const auto& [path, label] : proxy_paths) {
            // With a direct time of 0.10 ms, 0.16 ms through socat and 0.18 ms through the proxy,
            // socat adds 0.06 ms and the proxy 0.08 ms. The ratio is 1.33, within the target of
            // 1.5.
            const double proxy_added = percentile(ms[path], p) - base;
            const double ratio = comparable ? proxy_added / socat_added : 0;
            added[path_names[path]] = Json{{"ms", proxy_added},
                                           {"ratio", comparable ? Json(ratio) : Json(nullptr)},
                                           {"target_ratio", latency_target},
                                           {"met", comparable && ratio <= latency_target}};
            // The times are in milliseconds; the factor of 1000 shows them as microseconds.
            table.add({"2 latency", name + " added by the proxy, " + label,
                       fixed(proxy_added * 1000, 0) + " us",
                       "socat adds " + fixed(socat_added * 1000, 0) + " us (direct " +
                           fixed(base * 1000, 0) + " us)",
                       comparable ? fixed(ratio, 2) + "x" : "n/a",
                       "<= " + fixed(latency_target, 1) + "x",
                       comparable ? verdict(ratio <= latency_target) : "n/a"});
        }
    }
    return result;
}

}  // namespace quillmoor::bench
