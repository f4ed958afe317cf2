// Sessions opened the way Telegram Desktop opens them at start, against a
// gateway 50 ms of round trip away: the time from connecting to the proxy to
// the first echoed byte, with the proxy's pool of ready connections and
// without it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "bench_clients.hpp"
#include "delay_forwarder.hpp"
#include "proxy_run.hpp"
#include "scenarios.hpp"
#include "test_gateway.hpp"

namespace quillmoor::bench {

namespace {

using namespace std::chrono_literals;
using asio::use_awaitable;

// Delay of one direction. Request and answer each cross the forwarder once, so twice this value
// must equal rtt_ms; change the two together.
constexpr std::chrono::microseconds one_way{25000};
constexpr double rtt_ms = 50;
// A session counts as within the limit when its first byte comes after at most 1.2 * 50 = 60 ms.
constexpr double within_rtts = 1.2;
constexpr double burst_target_percent = 95;
const std::string gateway_address = "127.0.0.10";   // the far side
const std::string forwarder_address = "127.0.0.2";  // every DC's gateway address for the proxy

struct Start {
    double at;  // seconds from the first
    std::int16_t dc;
};

// 17 sessions within 9 seconds, 6 to DC 2, 5 to DC 3 and 6 to DC 4, the
// first six at once, as Telegram Desktop opens its main, download and
// other-DC sessions at start.
const std::vector<Start> burst{{0.00, 2}, {0.00, 2}, {0.00, 4}, {0.00, 3}, {0.00, 2}, {0.00, 4},
                               {0.10, 2}, {0.25, 3}, {0.60, 4}, {1.20, 2}, {2.00, 3}, {2.90, 4},
                               {4.00, 2}, {5.20, 3}, {6.50, 4}, {7.80, 4}, {8.70, 3}};

// Builds the start times in order and sets burst_count to where the burst ends, which run_burst
// needs to split the results again. A quick run squeezes only the burst: its last session starts
// at 8.70 * 0.25 = 2.175 s instead of 8.70 s. The later sessions stay one second apart in both
// modes, from 9.70 s to 38.70 s in a full run and from 3.175 s to 7.175 s in a quick one.
std::vector<Start> schedule(bool quick, std::size_t& burst_count) {
    const double scale = quick ? 0.25 : 1.0;
    std::vector<Start> all;
    for (const Start& s : burst) all.push_back({s.at * scale, s.dc});
    burst_count = all.size();
    const int later = quick ? 5 : 30;
    const std::int16_t dcs[] = {2, 3, 4};
    // Counts from the last burst session, not from the last element, because the vector grows in
    // this loop.
    for (int i = 0; i < later; ++i) all.push_back({all[burst_count - 1].at + 1.0 + i, dcs[i % 3]});
    return all;
}

// Infinity stays infinite when divided by rtt_ms and lies above any limit, so an unanswered
// session can't pass as a fast one.
constexpr double never = std::numeric_limits<double>::infinity();

// Milliseconds to the first echoed byte of each session, `never` for one that got none.
std::vector<double> play(const std::vector<Start>& starts) {
    asio::io_context io;
    // Holds the clients until play returns, so sessions that were answered stay open while the
    // later ones start. Declared after io, so the clients are destroyed before it.
    std::vector<std::unique_ptr<ProxyClient>> clients;
    std::vector<double> first_byte(starts.size(), never);
    const Bytes first_payload = peers::random_bytes(40);  // about a req_pq_multi
    run_task(
        io,
        [&]() -> awaitable<void> {
            // The common zero of all start times, 100 ms ahead so that every session is spawned
            // and waiting before the first one is due.
            const auto start = Clock::now() + 100ms;
            std::size_t running = starts.size();
            // Serves as signal and deadline at once: the last session to end cancels it, and
            // otherwise it expires 10 s after the last start, so one session without an answer
            // can't hold up the run.
            asio::steady_timer all_done(
                io, start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(starts.back().at + 10)));
            for (std::size_t i = 0; i < starts.size(); ++i)
                clients.push_back(std::make_unique<ProxyClient>(io.get_executor()));
            // The index is taken by value because the coroutine outlives the loop pass that
            // spawned it. The lambda itself must live on while sessions run, since they reach its
            // captures through it.
            auto session = [&](std::size_t index) -> awaitable<void> {
                try {
                    // Each wait is set from the common start, not from the session before, so a
                    // late session doesn't push back the rest.
                    asio::steady_timer timer(
                        io, start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(starts[index].at)));
                    co_await timer.async_wait(use_awaitable);
                    // Taken before the connect, so connecting to the proxy is part of the measured
                    // time.
                    const auto opened = Clock::now();
                    ProxyClient& client = *clients[index];
                    co_await client.open(endpoint_of("127.0.0.1", proxy_port), starts[index].dc,
                                         first_payload);
                    // The time is taken as soon as bytes can be read. Receiving and checking the
                    // packet comes after that and doesn't count.
                    co_await client.wait_readable();
                    const double ms = ms_since(opened);
                    const peers::Packet echo = co_await client.recv_packet();
                    if (std::equal(first_payload.begin(), first_payload.end(),
                                   echo.payload().begin()))
                        first_byte[index] = ms;
                } catch (const std::exception&) {
                }
                // Reached after a failure too, because the catch above swallows the exception;
                // otherwise one failed session would keep the wait going until its deadline.
                if (--running == 0) all_done.cancel();
            };
            for (std::size_t i = 0; i < starts.size(); ++i)
                asio::co_spawn(io, session(i), asio::detached);
            // as_tuple hands back the timer's error code as a value, so the cancel that marks
            // normal completion doesn't throw here.
            co_await all_done.async_wait(asio::experimental::as_tuple(use_awaitable));
        },
        std::chrono::seconds(static_cast<int>(starts.back().at) + 30), "the start-up sessions");
    return first_byte;
}

// Turns the times into round trips, so 55 ms becomes 1.1. Sessions without an answer stay in the
// list as infinity and weigh on the share and the percentiles; a percentile that lands on one is
// written as null.
Json group_json(const std::vector<double>& ms) {
    std::vector<double> rtts;
    for (double value : ms) rtts.push_back(value / rtt_ms);
    const auto got = std::count_if(ms.begin(), ms.end(), [](double v) { return std::isfinite(v); });
    // JSON has no number for infinity.
    auto finite_or_null = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    return Json{{"sessions", ms.size()},
                {"answered", got},
                {"within_1_2_rtt_percent", share_at_most(rtts, within_rtts)},
                {"median_rtt", finite_or_null(percentile(rtts, 50))},
                {"p95_rtt", finite_or_null(percentile(rtts, 95))},
                {"first_byte_ms", [&] {
                     Json list = Json::array();
                     for (double v : ms) list.push_back(finite_or_null(v));
                     return list;
                 }()}};
}

std::string rtt_text(double rtts) {
    return std::isfinite(rtts) ? fixed(rtts, 2) : "none";
}

}  // namespace

Json run_burst(const Settings& settings, Table& table) {
    std::size_t burst_count = 0;
    const std::vector<Start> starts = schedule(settings.quick, burst_count);
    peers::TestCa ca;
    peers::GatewayOptions options;
    options.addresses = {gateway_address};
    options.keep_packets = false;
    peers::TestGateway gateway(ca, options);
    DelayForwarder forwarder(endpoint_of(forwarder_address, 443), endpoint_of(gateway_address, 443),
                             one_way);
    Json result{{"rtt_ms", rtt_ms},
                {"connect_counted_as_rtt", true},
                {"burst_sessions", burst_count},
                {"later_sessions", starts.size() - burst_count}};
    // The run with the pool is judged against the target; the run without it is there for
    // comparison and gets no verdict.
    for (const int pool : {4, 0}) {
        // One gateway serves both runs and its list of connections carries over, so the count
        // before this proxy starts is the base for the wait below.
        const std::size_t requests_before = gateway.connections().size();
        ProxyRun proxy(settings, ca.ca_path(),
                       {"--pool-size", std::to_string(pool), "--dc-ip", "2:" + forwarder_address,
                        "--dc-ip", "3:" + forwarder_address, "--dc-ip", "4:" + forwarder_address});
        if (pool > 0) {
            // Three DCs, each plain and media.
            const std::size_t warm = requests_before + 6 * static_cast<std::size_t>(pool);
            // With a pool of 4 this waits for 6 * 4 = 24 requests beyond the base. Starting
            // earlier would measure a pool that is still filling.
            if (!gateway.wait_for_requests(warm, 20s))
                throw std::runtime_error("the proxy's pool did not fill");
            std::this_thread::sleep_for(500ms);  // the upgrades' answers on their way back
        }
        const std::vector<double> ms = play(starts);
        const std::size_t hits = proxy.count_in_log("pool hit via");
        proxy.stop();
        // play keeps the order of starts, so the first burst_count times belong to the burst and
        // the rest to the later sessions.
        const std::vector<double> first(ms.begin(),
                                        ms.begin() + static_cast<std::ptrdiff_t>(burst_count));
        const std::vector<double> later(ms.begin() + static_cast<std::ptrdiff_t>(burst_count),
                                        ms.end());
        const Json burst_json = group_json(first);
        const Json later_json = group_json(later);
        const std::string label = "pool " + std::to_string(pool) + ": ";
        for (const auto& [name, group] :
             {std::pair{"burst", &burst_json}, std::pair{"later", &later_json}}) {
            const double share = (*group)["within_1_2_rtt_percent"];
            // Turns null back into infinity, which rtt_text prints as "none".
            const double median =
                (*group)["median_rtt"].is_null() ? never : double((*group)["median_rtt"]);
            const double p95 = (*group)["p95_rtt"].is_null() ? never : double((*group)["p95_rtt"]);
            table.add({"4 start-up", label + name + " within 1.2 RTT", fixed(share, 0) + " %",
                       std::to_string(std::size_t((*group)["sessions"])) + " sessions; median " +
                           rtt_text(median) + " RTT, p95 " + rtt_text(p95) + " RTT",
                       "", pool > 0 ? ">= 95 %" : "",
                       pool > 0 ? verdict(share >= burst_target_percent) : ""});
        }
        table.add({"4 start-up", label + "pool hits (info)", std::to_string(hits),
                   "of " + std::to_string(starts.size()) + " sessions", "", "", ""});
        result["pool_" + std::to_string(pool)] =
            Json{{"burst", burst_json}, {"later", later_json}, {"pool_hits", hits}};
        // Only the burst decides "met" in the JSON, although the table shows a verdict for the
        // later sessions too.
        if (pool > 0)
            result["pool_" + std::to_string(pool)]["met"] =
                double(burst_json["within_1_2_rtt_percent"]) >= burst_target_percent;
    }
    // Covers both runs, since they share the forwarder. It shows how far the simulated delay
    // strayed from the intended one.
    const std::vector<double> late = forwarder.lateness_ms();
    result["forwarder_lateness_ms"] = Json{{"p50", percentile(late, 50)},
                                           {"p99", percentile(late, 99)},
                                           {"max", percentile(late, 100)}};
    table.note(
        "start-up: gateway behind a forwarder holding each chunk 25 ms each way (RTT 50 ms); "
        "a new connection's first chunk is held one RTT more for the TCP handshake that "
        "loopback skips; forwarder lateness p99 " +
        fixed(percentile(late, 99), 2) + " ms");
    return result;
}

}  // namespace quillmoor::bench
