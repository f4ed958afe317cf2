/*
 * Probes the routes to each DC and sums the outcomes up into a report. The settings are turned
 * into rows, then into one job per configured route, and a limited number of coroutines on one
 * private event loop work through the jobs. Within a job the names are tried in turn, and
 * exceptions become outcomes there rather than ending the check. The jobs write through pointers
 * into the report's rows, so the rows must stay in place until the loop is done. The verdicts are
 * then computed from the rows alone.
 */
#include "connection_check.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <stop_token>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>

#include "balancer.hpp"
#include "errors.hpp"
#include "fallback.hpp"
#include "pool.hpp"
#include "raw_websocket.hpp"

namespace quillmoor {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool is_lookup_failure(const std::error_code& code) {
    return code == asio::error::host_not_found || code == asio::error::host_not_found_try_again ||
           code == asio::error::no_data || code == asio::error::no_recovery ||
           code == asio::error::service_not_found;
}

// An orderly end of stream and a TLS stream cut short count as resets too: in the middle of a
// connect, either means that the peer hung up.
bool is_reset(const std::error_code& code) {
    return code == asio::error::connection_reset || code == asio::error::connection_aborted ||
           code == asio::error::broken_pipe || code == asio::error::eof ||
           code == asio::ssl::error::stream_truncated;
}

// Goes by category rather than by code, so it also matches stream_truncated; failure_of must
// therefore ask is_reset first.
bool is_tls(const std::error_code& code) {
    return code.category() == asio::error::get_ssl_category() ||
           code.category() == asio::ssl::error::get_stream_category();
}

// Maps an exception from a connect to an outcome. Handshake refusals come first because they carry
// an HTTP status, then system errors by code; an exception of another kind becomes `failed` with
// its description. The caller fills in `via` and the elapsed time.
RouteResult failure_of(const std::exception& error) {
    RouteResult result;
    result.detail = describe(error);
    if (const auto* refusal = dynamic_cast<const WsHandshakeError*>(&error)) {
        // No status at all: the peer ended the connection instead of answering.
        result.outcome = refusal->status_code ? RouteOutcome::refused : RouteOutcome::reset;
        result.http_status = refusal->status_code;
        result.detail = refusal->status_line;
        return result;
    }
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (!system) {
        result.outcome = RouteOutcome::failed;
        return result;
    }
    const std::error_code code = system->code();
    if (code == asio::error::timed_out)
        result.outcome = RouteOutcome::timed_out;
    else if (code == asio::error::connection_refused)
        result.outcome = RouteOutcome::refused;
    else if (is_reset(code))
        result.outcome = RouteOutcome::reset;
    else if (is_lookup_failure(code))
        result.outcome = RouteOutcome::not_resolved;
    else if (is_tls(code))
        result.outcome = RouteOutcome::tls_failure;
    else
        result.outcome = RouteOutcome::failed;
    return result;
}

// One attempt of a route: connects, or throws what the engine's connect throws.
using Attempt = std::function<asio::awaitable<void>()>;
struct NamedAttempt {
    std::string via;
    Attempt attempt;
};

// The strings are taken by value so that the coroutine's frame owns them while it is suspended. A
// failure leaves as an exception; on success the connection object is held only until this
// coroutine returns.
asio::awaitable<void> upgrade(std::string host, std::string domain, Seconds timeout,
                              std::string path, std::optional<std::string> sni = std::nullopt) {
    const auto ws = co_await RawWebSocket::connect(std::move(host), std::move(domain), timeout,
                                                   std::move(path), std::move(sni));
}

// The attempts of one route in the engine's order; none when the route is not configured.
std::vector<NamedAttempt> attempts_of(const CheckSettings& s, int dc, bool media, Route route,
                                      const std::vector<std::string>& cf_domains) {
    std::vector<NamedAttempt> attempts;
    const Seconds timeout = s.probe_timeout;
    const auto gateway = s.config.dc_redirects.find(dc);
    const auto fallback_address = s.dc_addresses.find(dc);
    switch (route) {
        case Route::gateway:
            if (gateway == s.config.dc_redirects.end()) break;
            for (const std::string& name : ws_domains(dc, media))
                attempts.push_back({name, [=, address = gateway->second] {
                                        return upgrade(address, name, timeout, "/apiws");
                                    }});
            break;
        case Route::fronting:
            if (gateway == s.config.dc_redirects.end()) break;
            // Goes to the same gateway address and asks for the DC's first name, but gives the
            // fronting host as the TLS server name. It makes a single attempt, unlike the gateway
            // route with its two names.
            attempts.push_back(
                {s.fronting_host, [=, address = gateway->second, name = ws_domains(dc, media)[0],
                                   sni = s.fronting_host] {
                     return upgrade(address, name, timeout, "/apiws", sni);
                 }});
            break;
        case Route::worker:
            if (fallback_address == s.dc_addresses.end()) break;
            // The worker's domain is both the address to connect to and the name asked for; the
            // DC's own address and number go into the path.
            for (const std::string& domain : s.config.cfproxy_worker_domains)
                attempts.push_back({domain, [=, path = worker_path(fallback_address->second, dc)] {
                                        return upgrade(domain, domain, timeout, path);
                                    }});
            break;
        case Route::cfproxy:
            if (!s.config.fallback_cfproxy) break;
            for (const std::string& domain : cf_domains)
                attempts.push_back({cfproxy_host(dc, domain), [=, host = cfproxy_host(dc, domain)] {
                                        return upgrade(host, host, timeout, "/apiws");
                                    }});
            break;
        case Route::tcp:
            if (fallback_address == s.dc_addresses.end()) break;
            // Only a TCP connect is tested here, with no TLS and no upgrade. The lambda is itself
            // a coroutine that reads its capture, so the attempt object must live until it ends;
            // probe's frame holds it.
            attempts.push_back({fallback_address->second + ":" + std::to_string(TCP_FALLBACK_PORT),
                                [address = fallback_address->second]() -> asio::awaitable<void> {
                                    tcp::socket socket(co_await asio::this_coro::executor);
                                    co_await connect_tcp(socket, address, TCP_FALLBACK_PORT);
                                }});
            break;
    }
    return attempts;
}

// Tries the attempts in order until one connects: that one's time, else the first
// failure, which is the one the engine meets first.
asio::awaitable<RouteResult> try_in_order(const std::vector<NamedAttempt>& attempts,
                                          Clock::time_point started) {
    std::optional<RouteResult> first_failure;
    for (const NamedAttempt& named : attempts) {
        std::optional<RouteResult> failure;
        try {
            co_await named.attempt();
        } catch (const std::exception& error) {
            failure = failure_of(error);
            failure->via = named.via;
        }
        if (!failure) {
            RouteResult works;
            works.outcome = RouteOutcome::works;
            // Counts from the start of the probe, failed names included: a first name that fails
            // after 2000 ms and a second that connects in 300 ms give 2300 ms.
            works.elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            works.via = named.via;
            co_return works;
        }
        if (!first_failure) first_failure = std::move(*failure);
    }
    // Needs at least one attempt, or there is no failure to return; run_connection_check makes no
    // job from an empty list.
    co_return std::move(*first_failure);
}

// Owns the attempts that try_in_order refers to, and puts one deadline over all of them. With a
// limit of 5 s, a first name that fails after 3 s leaves the second about 2 s.
asio::awaitable<RouteResult> probe(std::vector<NamedAttempt> attempts, Seconds limit) {
    const auto started = Clock::now();
    RouteResult result;
    try {
        result = co_await with_timeout(try_in_order(attempts, started), limit);
    } catch (const std::exception& error) {
        // When the deadline ends the probe, what try_in_order had gathered is lost, so `via` stays
        // empty.
        result = failure_of(error);
        if (result.outcome == RouteOutcome::timed_out) result.detail.clear();
    }
    // A failed route shows the time of the whole probe, although its detail is that of the first
    // name that failed.
    if (result.outcome != RouteOutcome::works)
        result.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    co_return result;
}

// `into` points at a result inside the report and does not own it.
struct Job {
    RouteResult* into;
    std::vector<NamedAttempt> attempts;
};

// Takes the next job until none is left: `concurrency` of these run at once.
asio::awaitable<void> prober(std::vector<Job>& jobs, std::size_t& next, Seconds limit) {
    while (next < jobs.size()) {
        // No lock is needed: one thread runs the loop, and there is no suspension between the test
        // of `next` and its increment, so two probers cannot take the same job.
        Job& job = jobs[next++];
        RouteResult result = co_await probe(std::move(job.attempts), limit);
        *job.into = std::move(result);
    }
}

// A media row directly follows the plain row of its DC, which run_connection_check relies on when
// it copies results. With redirects for DCs 2 and 4 this gives seven rows: 1, 2, 2 media, 3, 4, 4
// media, 5.
std::vector<CheckRow> rows_to_check(const CheckSettings& s) {
    std::vector<CheckRow> rows;
    for (int dc : CHECKED_DCS) {
        for (bool media : {false, true}) {
            // Media connections differ only in the order of the gateway's names.
            if (media && !s.config.dc_redirects.contains(dc)) continue;
            CheckRow row;
            row.dc = dc;
            row.media = media;
            rows.push_back(row);
        }
    }
    return rows;
}

struct RouteNames {
    std::string_view key;    // in JSON
    std::string_view label;  // for people
};
// In ROUTES order.
constexpr RouteNames ROUTE_NAMES[] = {{"gateway", "gateway"},
                                      {"fronting", "fronting"},
                                      {"worker", "Worker"},
                                      {"cfproxy", "Cloudflare proxy"},
                                      {"tcp", "direct TCP"}};
// Catches a route without names, but not names in the wrong order.
static_assert(std::size(ROUTE_NAMES) == ROUTES.size());

bool is_gateway_route(Route route) {
    return route == Route::gateway || route == Route::fronting;
}

// These routes start from a domain that must be resolved, so likely_cause judges DNS by them.
bool is_name_route(Route route) {
    return route == Route::worker || route == Route::cfproxy;
}

}  // namespace

std::string_view route_name(Route route) {
    return ROUTE_NAMES[static_cast<std::size_t>(route)].key;
}

std::string_view route_label(Route route) {
    return ROUTE_NAMES[static_cast<std::size_t>(route)].label;
}

std::string_view cause_name(LikelyCause cause) {
    // Indexed by the enum's value, so the order must follow LikelyCause; nothing checks this at
    // compile time.
    static constexpr std::string_view CAUSE_NAMES[] = {"none", "no_network", "dns_failing",
                                                       "tls_intercepted", "everything_reset"};
    return CAUSE_NAMES[static_cast<std::size_t>(cause)];
}

std::string_view outcome_name(RouteOutcome outcome) {
    switch (outcome) {
        case RouteOutcome::works:
            return "works";
        case RouteOutcome::refused:
            return "refused";
        case RouteOutcome::timed_out:
            return "timed out";
        case RouteOutcome::reset:
            return "reset";
        case RouteOutcome::tls_failure:
            return "TLS failure";
        case RouteOutcome::not_resolved:
            return "name not resolved";
        case RouteOutcome::not_configured:
            return "not configured";
        case RouteOutcome::failed:
            return "failed";
    }
    // Reached only by a value outside the enum.
    return "?";
}

std::optional<Route> CheckRow::chosen() const {
    for (Route route : ROUTES)
        if (result(route).works()) return route;
    return std::nullopt;
}

std::size_t CheckReport::working_rows() const {
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const CheckRow& row) { return row.chosen(); }));
}

// With seven rows, seven working give 0, three give 1 and none gives 2. A report without rows
// gives 0, because the first test already matches.
int CheckReport::exit_status() const {
    const std::size_t working = working_rows();
    if (working == rows.size()) return 0;
    return working == 0 ? 2 : 1;
}

// Counts outcomes over the configured routes and names a cause only when a whole group agrees. A
// media row repeats its DC's results for the shared routes, which does not upset the tests, as
// they compare totals counted the same way.
LikelyCause CheckReport::likely_cause() const {
    if (working_rows() > 0) return LikelyCause::none;
    std::size_t tried = 0, reset = 0, tls = 0, tls_capable = 0, names = 0, unresolved = 0,
                silent = 0, addresses_answering = 0;
    for (const CheckRow& row : rows) {
        for (Route route : ROUTES) {
            const RouteResult& r = row.result(route);
            if (r.outcome == RouteOutcome::not_configured) continue;
            ++tried;
            reset += r.outcome == RouteOutcome::reset;
            silent += r.outcome == RouteOutcome::timed_out || r.outcome == RouteOutcome::failed;
            // Direct TCP uses no TLS, and an unresolved name never got as far as a handshake, so
            // neither may weigh against a TLS verdict.
            if (route != Route::tcp && r.outcome != RouteOutcome::not_resolved) {
                ++tls_capable;
                tls += r.outcome == RouteOutcome::tls_failure;
            }
            if (is_name_route(route)) {
                ++names;
                unresolved += r.outcome == RouteOutcome::not_resolved;
            } else if (r.outcome != RouteOutcome::timed_out && r.outcome != RouteOutcome::failed) {
                // Even a refusal or a reset shows that something at the address answered.
                ++addresses_answering;
            }
        }
    }
    if (tried == 0) return LikelyCause::none;
    // The order matters from here on, since the groups overlap. Resets are asked about first, and
    // unresolved names before silence, because an unresolved name is not counted as silent and
    // would keep `silent` below `tried`.
    if (reset == tried) return LikelyCause::everything_reset;
    if (tls_capable > 0 && tls == tls_capable) return LikelyCause::tls_intercepted;
    // If no name resolves and direct TCP is refused, addresses still answer and DNS is blamed; if
    // the address routes time out as well, the network is.
    if (names > 0 && unresolved == names)
        return addresses_answering > 0 ? LikelyCause::dns_failing : LikelyCause::no_network;
    if (silent == tried) return LikelyCause::no_network;
    return LikelyCause::none;
}

CheckReport run_connection_check(const CheckSettings& settings, std::stop_token stop) {
    CheckReport report;
    report.rows = rows_to_check(settings);
    const std::vector<std::string>& cf_domains =
        !settings.cfproxy_domains.empty()               ? settings.cfproxy_domains
        : !settings.config.cfproxy_user_domains.empty() ? settings.config.cfproxy_user_domains
                                                        : CFPROXY_DEFAULT_DOMAINS;

    std::vector<Job> jobs;
    for (CheckRow& row : report.rows) {
        for (Route route : ROUTES) {
            // A media row differs from its DC's only at the gateway; it takes the rest from it.
            if (row.media && !is_gateway_route(route)) continue;
            auto attempts = attempts_of(settings, row.dc, row.media, route, cf_domains);
            if (attempts.empty()) continue;
            // The rows are complete by now, so this address stays valid while the job holds it.
            RouteResult& result = row.routes[static_cast<std::size_t>(route)];
            // What a stop leaves of a probe that has not ended.
            result.outcome = RouteOutcome::timed_out;
            jobs.push_back({&result, std::move(attempts)});
        }
    }

    // Declared after the report and the jobs, so it is destroyed before them: after a stop it
    // still holds suspended probers that refer to both.
    asio::io_context loop;
    std::size_t next = 0;
    // A concurrency of 0 still gets one prober, and there are never more probers than jobs.
    // Without jobs none is started and run returns at once.
    const std::size_t probers =
        std::min(std::max<std::size_t>(settings.concurrency, 1), jobs.size());
    for (std::size_t i = 0; i < probers; ++i)
        asio::co_spawn(loop, prober(jobs, next, settings.probe_timeout), asio::detached);
    // The request may come from another thread, which io_context::stop allows. If it came earlier,
    // the callback runs right here. Being declared after the loop, the callback is unregistered
    // before the loop is destroyed.
    const std::stop_callback on_stop(stop, [&loop] { loop.stop(); });
    if (!stop.stop_requested()) loop.run();
    // Fills the media rows once the loop has ended, when the plain row before each holds its last
    // results. Row 0 is never a media row, so i - 1 is valid.
    for (std::size_t i = 1; i < report.rows.size(); ++i) {
        CheckRow& row = report.rows[i];
        if (!row.media) continue;
        for (Route route : ROUTES)
            if (!is_gateway_route(route))
                row.routes[static_cast<std::size_t>(route)] = report.rows[i - 1].result(route);
    }
    return report;
}

}  // namespace quillmoor
