// One run of the proxy: an unchanging copy of the settings, the addresses it
// reaches, its clock, its event loop, and everything the sessions of the run
// share (the pools, the Cloudflare domain choice, the routing memory).
#pragma once

#include "balancer.hpp"
#include "clock_skew.hpp"
#include "config.hpp"
#include "draining.hpp"
#include "https_fetch.hpp"
#include "pool.hpp"
#include "relay.hpp"
#include "replay_guard.hpp"
#include "routing.hpp"
#include "socket_options.hpp"
#include "stats.hpp"
#include "stop_event.hpp"
#include "timeout.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

namespace quillmoor {

// How long the engine waits for each kind of peer; tests shorten them.
struct Timeouts {
    Seconds handshake_read{10};                // each read of a client's first bytes
    Seconds gateway_connect{5};                // a session's gateway connect
    Seconds gateway_connect_after_failure{2};  // the same while the DC key cools down
    Seconds pool_connect{8};
    Seconds fallback_connect{10};  // Worker, Cloudflare-proxied and TCP routes
    Seconds masking_connect{10};
    Seconds masking_idle{60};  // a masking relay with no byte either way
    Seconds close{1};          // a closing handshake and drain at a session's end
    Seconds half_close{5};     // for the answer after one side finished sending
    Seconds retry_pause{1};    // before a listener is opened again
    Seconds listener_check{5};
    Seconds stats_interval{60};
    Seconds domain_download{10};
    Seconds domain_refresh{3600};
    Seconds drain{60};    // a client that failed authentication
    Keepalive keepalive;  // every engine socket
};

// The addresses the engine reaches besides the configured gateway; tests put
// them on loopback.
struct Endpoints {
    std::map<int, std::string> dc_addresses = DC_DEFAULT_IPS;
    std::string cfproxy_domains_url = CFPROXY_DOMAINS_URL;
    std::map<std::string, std::string> pinned_hosts = GITHUB_IPS;
};

// Monotonic seconds.
using Clock = std::function<double()>;
double steady_seconds();

struct EngineSettings {
    ProxyConfig config;
    Endpoints endpoints;
    Timeouts timeouts;
    Clock clock = steady_seconds;
    // Clients that failed authentication drained at once; more push the oldest out.
    std::size_t max_draining = 256;
    // The same for clients relayed to the masking domain.
    std::size_t max_masking = 256;
};

class Engine {
public:
    // Every engine of one owner counts into the owner's `stats`.
    Engine(EngineSettings settings, Stats& stats);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Serves until `stop` is set. Throws when the secret is not hexadecimal or
    // the first listener cannot be opened. The domain-list refresh of the run
    // has ended when it returns.
    void run(StopEvent& stop);

    const ProxyConfig& config() const { return settings_.config; }
    const Endpoints& endpoints() const { return settings_.endpoints; }
    const Timeouts& timeouts() const { return settings_.timeouts; }
    double now() const { return settings_.clock(); }
    SocketTuning socket_tuning() const {
        return {settings_.config.buffer_size, settings_.timeouts.keepalive};
    }
    RelayLimits relay_limits() const {
        return {.close = settings_.timeouts.close, .half_close = settings_.timeouts.half_close};
    }
    bool cf_route_configured() const;

    asio::io_context& loop() { return loop_; }
    Stats& stats() { return stats_; }
    // Thread-safe: the refresh thread replaces its list while sessions read it.
    Balancer& balancer() { return balancer_; }
    RoutingMemory& routing() { return routing_; }
    const RoutingMemory& routing() const { return routing_; }
    ClockSkewWarnings& skew_warnings() { return skew_warnings_; }
    HeldStrangers& draining() { return draining_; }
    HeldStrangers& masking_relays() { return masking_relays_; }
    ReplayGuard& replays() { return replays_; }
    WsPool& ws_pool() { return ws_pool_; }
    CfWorkerPool& cf_worker_pool() { return cf_worker_pool_; }

private:
    // The refresh thread when the run downloads its domain list, else nothing.
    std::unique_ptr<DomainRefresh> start_domain_source();

    const EngineSettings settings_;
    Stats& stats_;
    asio::io_context loop_;
    Balancer balancer_;
    RoutingMemory routing_;
    ClockSkewWarnings skew_warnings_;
    HeldStrangers draining_{settings_.max_draining, "clients with a wrong secret"};
    HeldStrangers masking_relays_{settings_.max_masking, "masking relays"};
    ReplayGuard replays_;
    WsPool ws_pool_{*this};
    CfWorkerPool cf_worker_pool_{*this};
};

}  // namespace quillmoor
