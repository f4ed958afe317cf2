// Which routes to Telegram work from this network: for each DC, one probe per route the
// engine may take, made with the engine's own connect code and settings, and a verdict
// on top. A check only observes: it shares nothing with a running engine.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "timeout.hpp"

namespace quillmoor {

// In the order the engine tries them: the gateway, fronting when the gateway times
// out, then the fallback chain.
enum class Route { gateway, fronting, worker, cfproxy, tcp };
inline constexpr std::array<Route, 5> ROUTES = {Route::gateway, Route::fronting, Route::worker,
                                                Route::cfproxy, Route::tcp};
// The route's key in JSON ("cfproxy") and its name for people ("Cloudflare proxy").
std::string_view route_name(Route route);
std::string_view route_label(Route route);

enum class RouteOutcome {
    works,
    refused,         // an HTTP status other than 101, or a refused TCP connect
    timed_out,       // the probe's deadline passed
    reset,           // the peer reset or ended the connection midway
    tls_failure,     // the handshake or the certificate failed
    not_resolved,    // the name has no address
    not_configured,  // the settings give this DC no such route
    failed,          // anything else, such as an unreachable network
};
std::string_view outcome_name(RouteOutcome outcome);

struct RouteResult {
    RouteOutcome outcome = RouteOutcome::not_configured;
    std::chrono::milliseconds elapsed{0};  // to the completed upgrade or connect, or to the failure
    int http_status = 0;                   // of a refused upgrade
    std::string detail;                    // the failure's reason
    std::string via;                       // the name or address the outcome is of

    bool works() const { return outcome == RouteOutcome::works; }
};

// One DC, or its media connections where the engine tells them apart (other gateway
// names): the routes in ROUTES order.
struct CheckRow {
    int dc = 0;
    bool media = false;
    std::array<RouteResult, ROUTES.size()> routes;

    const RouteResult& result(Route route) const { return routes[static_cast<std::size_t>(route)]; }
    // The route the engine would now take: the first that works.
    std::optional<Route> chosen() const;
};

// The likeliest reason when no DC has a working route.
enum class LikelyCause {
    none,              // some DC has a route, or nothing points to one cause
    no_network,        // nothing answers at all
    dns_failing,       // no name resolves, yet addresses answer
    tls_intercepted,   // every TLS peer shows a certificate that does not verify
    everything_reset,  // every connection is reset
};
// "none", "no_network", "dns_failing", "tls_intercepted" or "everything_reset".
std::string_view cause_name(LikelyCause cause);

struct CheckReport {
    std::vector<CheckRow> rows;

    std::size_t working_rows() const;
    LikelyCause likely_cause() const;
    // 0 when every row has a working route, 1 when some have none, 2 when none has one.
    int exit_status() const;
};

struct CheckSettings {
    ProxyConfig config;
    std::map<int, std::string> dc_addresses = DC_DEFAULT_IPS;  // the fallback chain's targets
    // The Cloudflare-proxied base domains in use; empty: the user's, else the built-in list.
    std::vector<std::string> cfproxy_domains;
    std::string fronting_host{FRONTING_HOST};
    Seconds probe_timeout{5};      // the whole of one probe, every name it tries included
    std::size_t concurrency = 16;  // probes in flight at once
};

// The DCs the check covers.
inline constexpr std::array<int, 5> CHECKED_DCS = {1, 2, 3, 4, 5};

// Probes every route of every row; blocks until all have ended. A stop request ends the
// probes in flight and those left at once; their rows then say "timed out". The whole
// check takes at most ceil(probes / concurrency) probe timeouts, name lookups that the
// system resolver holds longer aside.
CheckReport run_connection_check(const CheckSettings& settings, std::stop_token stop = {});

}  // namespace quillmoor
