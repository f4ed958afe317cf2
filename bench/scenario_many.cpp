// 10,000 sessions (or as many as the descriptor limit allows) that go idle
// after their first exchange: the proxy's resident memory and descriptors per
// session, then its CPU share while every session sends 1 KiB a second.
#include <sys/prctl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "bench_clients.hpp"
#include "proc_stats.hpp"
#include "proxy_run.hpp"
#include "scenarios.hpp"
#include "test_gateway.hpp"

namespace quillmoor::bench {

namespace {

using namespace std::chrono_literals;
using asio::use_awaitable;

constexpr std::size_t wanted_sessions = 10000;
// Upper limit for the growth of the proxy's resident memory per idle session.
constexpr double memory_target_kib = 24;
// The proxy holds two descriptors per session; this many more cover its
// listener, pools, event loop and standard streams.
constexpr std::uint64_t proxy_reserve = 100;
constexpr std::size_t opening_window = 64;  // under the proxy's listen backlog of 100
// Printed by the child and searched for by GatewayChild, so both sides depend on this exact text.
const std::string ready_line = "gateway ready ";

// The gateway in a child process: its CA file once it is ready.
class GatewayChild {
public:
    // Runs the bench's own executable again in the gateway role. Waiting for ".pem" together with
    // the line break makes sure the whole path has arrived before it is cut out of the text.
    explicit GatewayChild(const Settings& settings)
        : process_(settings.self, {"--serve-gateway", "127.0.0.1"}) {
        if (!process_.wait_for_stderr(".pem\n", 30s))
            throw std::runtime_error("the gateway child did not start: " + process_.stderr_text());
        const std::string text = process_.stderr_text();
        const auto at = text.find(ready_line);
        if (at == std::string::npos) throw std::runtime_error("gateway child: " + text);
        // Takes what lies between ready_line and the end of that line, whatever was printed before
        // it. For "gateway ready /tmp/ca.pem" the marker is at 0 and 14 long and the line ends at
        // 25, which leaves 11 characters.
        ca_file_ =
            text.substr(at + ready_line.size(), text.find('\n', at) - at - ready_line.size());
    }
    // SIGTERM ends the child's sigwait and lets it stop its gateway in order. A child still
    // running after 20 s is killed, so it can't outlive the scenario.
    ~GatewayChild() {
        process_.signal(SIGTERM);
        if (!process_.wait_exit(20s)) process_.signal(SIGKILL);
    }
    const std::string& ca_file() const { return ca_file_; }
    pid_t pid() const { return process_.pid(); }

private:
    test::ChildProcess process_;
    std::string ca_file_;
};

}  // namespace

int serve_gateway_until_signalled(const std::string& address) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocked before the gateway's thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Asks the kernel for a SIGTERM when the parent dies, so the child also ends when the bench
    // crashes and never runs ~GatewayChild. The signal is blocked, so it stays pending until
    // sigwait takes it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    peers::TestCa ca;
    peers::GatewayOptions options;
    options.addresses = {address};
    options.keep_packets = false;
    peers::TestGateway gateway(ca, options);
    // Printed only once the gateway has been constructed, because the parent starts its proxy as
    // soon as it sees this line. The path must end in ".pem", which is what the parent waits for.
    std::fprintf(stderr, "%s%s\n", ready_line.c_str(), ca.ca_path().c_str());
    std::fflush(stderr);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    gateway.stop();
    return 0;
}

Json run_many_sessions(const Settings& settings, Table& table) {
    // Two descriptors per session after the reserve: a hard limit of 4096 allows (4096 - 100) / 2
    // = 1998 sessions, and 20100 is the least that allows all 10,000. The comparison keeps the
    // unsigned subtraction from wrapping at a limit below the reserve.
    const std::uint64_t allowed = settings.descriptor_hard_limit > proxy_reserve
                                      ? (settings.descriptor_hard_limit - proxy_reserve) / 2
                                      : 0;
    const std::size_t sessions =
        settings.quick
            ? 500
            : static_cast<std::size_t>(std::min<std::uint64_t>(wanted_sessions, allowed));
    const int active_seconds = settings.quick ? 4 : 30;
    GatewayChild gateway(settings);
    ProxyRun proxy(settings, gateway.ca_file(), {"--dc-ip", "2:127.0.0.1"});
    std::this_thread::sleep_for(1500ms);  // the pool's first fills
    // The base for all growth figures. It is taken after the pool has had time to fill, so the
    // pool's memory and descriptors aren't charged to the sessions.
    const Sample before = sample(proxy.pid());

    asio::io_context io;
    // One slot per session, empty until that session has opened. The active phase skips the slots
    // that stayed empty.
    std::vector<std::unique_ptr<ProxyClient>> clients(sessions);
    const Bytes payload = peers::random_bytes(1024);
    std::size_t failures = 0;
    std::string first_failure;
    const auto proxy_endpoint = endpoint_of("127.0.0.1", proxy_port);
    const auto opening_started = Clock::now();
    run_task(
        io,
        [&]() -> awaitable<void> {
            // Shared by all openers. No co_await stands between the test of next and its
            // increment, so no two openers take the same index.
            std::size_t next = 0;
            std::size_t running = opening_window;
            // Never expires by itself; it is only a signal that the last opener cancels.
            asio::steady_timer all_done(io, Clock::time_point::max());
            auto opener = [&]() -> awaitable<void> {
                while (next < sessions) {
                    const std::size_t index = next++;
                    auto client = std::make_unique<ProxyClient>(io.get_executor());
                    try {
                        // The echo of the first payload shows that the session reaches the gateway
                        // and back, not just that the proxy accepted it.
                        co_await client->open(proxy_endpoint, 2, payload);
                        co_await client->recv_packet();
                        // Stored only after the echo, so a filled slot means a working session.
                        // When either call throws, the client is destroyed and the slot stays
                        // empty.
                        clients[index] = std::move(client);
                    } catch (const std::exception& error) {
                        // Counts every failure but keeps only the first message, for the error or
                        // the note later on.
                        if (failures++ == 0) first_failure = error.what();
                    }
                }
                if (--running == 0) all_done.cancel();
            };
            // Each opener finishes one session before it takes the next index, so at most 64 are
            // being opened at a time.
            for (std::size_t i = 0; i < opening_window; ++i)
                asio::co_spawn(io, opener(), asio::detached);
            co_await all_done.async_wait(asio::experimental::as_tuple(use_awaitable));
        },
        600s, "opening the sessions");
    const double opening_seconds = seconds_between(opening_started, Clock::now());
    const std::size_t open = sessions - failures;
    // The figures below divide by open, and the active phase needs at least one ticker to cancel
    // its timer.
    if (open == 0) throw std::runtime_error("no session opened: " + first_failure);
    std::this_thread::sleep_for(2s);
    const Sample idle = sample(proxy.pid());
    // Converted to double before subtracting, so memory that shrank gives a negative figure
    // instead of wrapping around. Growth of 200 MiB over 10,000 sessions is 204,800 / 10,000 =
    // 20.5 KiB each.
    const double rss_per_session_kib =
        (static_cast<double>(idle.rss) - static_cast<double>(before.rss)) / kib /
        static_cast<double>(open);
    const double descriptors_per_session =
        (static_cast<double>(idle.descriptors) - static_cast<double>(before.descriptors)) /
        static_cast<double>(open);

    // Every session sends 1 KiB a second, the sessions spread evenly over each second.
    std::vector<double> echo_ms;
    // Arrival times of the echoes, kept so that only those inside the CPU window count towards the
    // achieved rate.
    std::vector<Clock::time_point> echoed_at;
    std::size_t active_failures = 0;
    double cpu_start = 0, cpu_end = 0;
    double gateway_cpu_start = 0, gateway_cpu_end = 0;
    double bench_cpu_start = 0, bench_cpu_end = 0;
    Clock::time_point window_start, window_end;
    run_task(
        io,
        [&]() -> awaitable<void> {
            const auto start = Clock::now() + 200ms;
            // Counted up before each ticker is spawned, since only sessions that opened get one.
            std::size_t running = 0;
            asio::steady_timer all_done(io, Clock::time_point::max());
            auto ticker = [&](std::size_t index) -> awaitable<void> {
                asio::steady_timer timer(io);
                // Places each session within the second by its index: of 10,000 sessions, number
                // 2500 sends 0.25 s into every second. Without this all of them would send at the
                // same moment.
                const auto offset =
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(index) / static_cast<double>(sessions)));
                try {
                    for (int second = 0; second < active_seconds; ++second) {
                        // Due times are counted from the common start, so a slow echo doesn't
                        // shift the later ones. If an echo takes longer than a second, the next
                        // due time has already passed and the session sends again at once to catch
                        // up.
                        timer.expires_at(start + std::chrono::seconds(second) + offset);
                        co_await timer.async_wait(use_awaitable);
                        const auto sent = Clock::now();
                        co_await clients[index]->send_packet(payload);
                        // The next request waits for this echo, so a session has at most one
                        // exchange under way.
                        co_await clients[index]->recv_packet();
                        echo_ms.push_back(ms_since(sent));
                        echoed_at.push_back(Clock::now());
                    }
                } catch (const std::exception&) {
                    // A failed session sends nothing more in its remaining seconds, which lowers
                    // the achieved rate.
                    ++active_failures;
                }
                if (--running == 0) all_done.cancel();
            };
            // Reads the CPU time of proxy, gateway and bench at both ends of one window. The
            // window leaves out the first second, so a full run measures about 29 s and a quick
            // one about 3 s.
            auto sampler = [&]() -> awaitable<void> {
                asio::steady_timer timer(io, start + 1s);
                co_await timer.async_wait(use_awaitable);
                cpu_start = cpu_seconds(proxy.pid());
                gateway_cpu_start = cpu_seconds(gateway.pid());
                bench_cpu_start = cpu_seconds(getpid());
                // The clock is read after the three CPU readings here and at the end alike, so the
                // time they take shifts both ends of the window the same way.
                window_start = Clock::now();
                timer.expires_at(start + std::chrono::seconds(active_seconds));
                co_await timer.async_wait(use_awaitable);
                cpu_end = cpu_seconds(proxy.pid());
                gateway_cpu_end = cpu_seconds(gateway.pid());
                bench_cpu_end = cpu_seconds(getpid());
                window_end = Clock::now();
            };
            for (std::size_t i = 0; i < sessions; ++i)
                if (clients[i]) {
                    ++running;
                    asio::co_spawn(io, ticker(i), asio::detached);
                }
            asio::co_spawn(io, sampler(), asio::detached);
            co_await all_done.async_wait(asio::experimental::as_tuple(use_awaitable));
            // The sampler's last reading is due when the last second starts ending.
            asio::steady_timer settle(io, start + std::chrono::seconds(active_seconds) + 100ms);
            // The tickers can all finish before the sampler's second reading. Returning then would
            // leave cpu_end and window_end unset and destroy locals that the sampler still uses.
            co_await settle.async_wait(use_awaitable);
        },
        std::chrono::seconds(active_seconds + 120), "the active phase");
    const double window = seconds_between(window_start, window_end);
    // Percent of one core, so a process that keeps several cores busy can exceed 100.
    const double cpu_share = 100.0 * (cpu_end - cpu_start) / window;
    // When the machine cannot keep up, echoes come late and fewer exchanges are made than
    // asked for; the CPU time per exchange scales the share to the asked-for rate.
    const auto in_window = std::count_if(echoed_at.begin(), echoed_at.end(), [&](auto t) {
        return t >= window_start && t < window_end;
    });
    // Only echoes inside the window count, because the CPU time covers just that span.
    const double achieved_rate = static_cast<double>(in_window) / window;
    const double asked_rate = static_cast<double>(open);
    // With 40 % measured at 8000 of 10,000 exchanges per second, this gives 40 * 10,000 / 8000 =
    // 50 %. If no echo fell into the window it is 0, which avoids dividing by zero.
    const double cpu_share_at_asked =
        achieved_rate > 0 ? cpu_share * asked_rate / achieved_rate : 0;
    // Must come before the clients are cleared, while the proxy still holds all their sessions.
    const Sample active = sample(proxy.pid());
    clients.clear();
    io.run_for(200ms);

    // A quick run has fewer sessions by choice, so it isn't reported as limited.
    const bool limited = sessions < wanted_sessions && !settings.quick;
    const std::string count_note =
        std::to_string(open) + " sessions" +
        (limited ? " (hard RLIMIT_NOFILE " + std::to_string(settings.descriptor_hard_limit) +
                       " allows the proxy no more)"
                 : "");
    if (limited)
        table.note("many sessions: " + std::to_string(open) +
                   " instead of 10,000: the hard descriptor limit is " +
                   std::to_string(settings.descriptor_hard_limit) +
                   " and the proxy holds two per session");
    table.add({"3 many sessions", "resident memory per idle session",
               fixed(rss_per_session_kib, 1) + " KiB", count_note, "",
               "<= " + fixed(memory_target_kib, 0) + " KiB",
               verdict(rss_per_session_kib <= memory_target_kib)});
    table.add({"3 many sessions", "descriptors per session", fixed(descriptors_per_session, 2),
               std::to_string(idle.descriptors) + " open in all", "", "", ""});
    table.add({"3 many sessions", "CPU at 1 KiB/s on every session",
               fixed(cpu_share_at_asked, 1) + " % of a core",
               fixed(cpu_share, 1) + " % measured at " + fixed(achieved_rate, 0) + " of " +
                   fixed(asked_rate, 0) + " exchanges/s (gateway " +
                   fixed(100.0 * (gateway_cpu_end - gateway_cpu_start) / window, 0) + " %, bench " +
                   fixed(100.0 * (bench_cpu_end - bench_cpu_start) / window, 0) + " %)",
               "", "", ""});
    table.add({"3 many sessions", "resident memory per active session (info)",
               fixed((static_cast<double>(active.rss) - static_cast<double>(before.rss)) / kib /
                         static_cast<double>(open),
                     1) +
                   " KiB",
               "echo p50 " + fixed(percentile(echo_ms, 50), 2) + " ms, p99 " +
                   fixed(percentile(echo_ms, 99), 2) + " ms",
               "", "", ""});
    // The message in brackets comes from the opening phase; failures in the active phase are only
    // counted.
    if (failures + active_failures > 0)
        table.note("many sessions: " + std::to_string(failures) + " failed to open, " +
                   std::to_string(active_failures) + " failed while active" +
                   (first_failure.empty() ? "" : " (first: " + first_failure + ")"));
    return Json{{"sessions_wanted", wanted_sessions},
                {"sessions_opened", open},
                {"limited_by_descriptors", limited},
                {"descriptor_hard_limit", settings.descriptor_hard_limit},
                {"opening_s", opening_seconds},
                {"rss_before_bytes", before.rss},
                {"rss_idle_bytes", idle.rss},
                {"rss_active_bytes", active.rss},
                {"rss_per_idle_session_kib", rss_per_session_kib},
                {"target_kib", memory_target_kib},
                {"met", rss_per_session_kib <= memory_target_kib},
                {"descriptors_before", before.descriptors},
                {"descriptors_idle", idle.descriptors},
                {"descriptors_per_session", descriptors_per_session},
                {"active_seconds", active_seconds},
                {"cpu_percent_of_core", cpu_share_at_asked},
                {"cpu_percent_measured", cpu_share},
                {"exchanges_per_s_asked", asked_rate},
                {"exchanges_per_s_achieved", achieved_rate},
                {"gateway_cpu_percent", 100.0 * (gateway_cpu_end - gateway_cpu_start) / window},
                {"bench_cpu_percent", 100.0 * (bench_cpu_end - bench_cpu_start) / window},
                {"echo_p50_ms", percentile(echo_ms, 50)},
                {"echo_p99_ms", percentile(echo_ms, 99)},
                {"open_failures", failures},
                {"active_failures", active_failures}};
}

}  // namespace quillmoor::bench
