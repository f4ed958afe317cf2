// One run of the proxy: an unchanging copy of the settings, the addresses it
// reaches, its clock, its event loop, and everything the sessions of the run
// share (the pools, the Cloudflare domain choice, the routing memory).
#pragma once

#include "balancer.hpp"
#include "clock_skew.hpp"
#include "draining.hpp"
#include "replay_guard.hpp"
#include "config.hpp"
#include "https_fetch.hpp"
#include "pool.hpp"
#include "relay.hpp"
#include "routing.hpp"
#include "socket_options.hpp"
#include "stop_event.hpp"
#include "timeout.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace quillmoor {

// How long the engine waits for each kind of peer; tests shorten them.
struct Timeouts {
    Seconds handshake_read{10};               // each read of a client's first bytes
    Seconds gateway_connect{5};               // a session's gateway connect
    Seconds gateway_connect_after_failure{2}; // the same while the DC key cools down
    Seconds pool_connect{8};
    Seconds fallback_connect{10};             // Worker, Cloudflare-proxied and TCP routes
    Seconds masking_connect{10};
    Seconds masking_idle{60};                 // a masking relay with no byte either way
    Seconds close{1};                         // a closing handshake and drain at a session's end
    Seconds half_close{5};                    // for the answer after one side finished sending
    Seconds retry_pause{1};                   // before a listener is opened again
    Seconds listener_check{5};
    Seconds stats_interval{60};
    Seconds domain_download{10};
    Seconds domain_refresh{3600};
    Seconds drain{60};  // a client that failed authentication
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
    explicit Engine(EngineSettings settings);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Serves until `stop` is set. Throws when the secret is not hexadecimal or
    // the first listener cannot be opened.
    void run(StopEvent& stop);
    // The same as a coroutine on `loop()`.
    asio::awaitable<void> serve(StopEvent& stop);

    const ProxyConfig& config() const { return settings_.config; }
    const Endpoints& endpoints() const { return settings_.endpoints; }
    const Timeouts& timeouts() const { return settings_.timeouts; }
    double now() const { return settings_.clock(); }
    SocketTuning socket_tuning() const {
        return {settings_.config.buffer_size, settings_.timeouts.keepalive};
    }
    asio::io_context& loop() { return loop_; }
    bool cf_route_configured() const;
    RelayLimits relay_limits() const {
        return {.close = settings_.timeouts.close, .half_close = settings_.timeouts.half_close};
    }

private:
    void start_domain_source();

    const EngineSettings settings_;
    asio::io_context loop_;

public:
    // Thread-safe: the refresh thread replaces its list while sessions read it.
    const std::shared_ptr<Balancer> balancer = std::make_shared<Balancer>();
    RoutingMemory routing;
    ClockSkewWarnings skew_warnings;
    HeldStrangers draining{settings_.max_draining, "clients with a wrong secret"};
    HeldStrangers masking_relays{settings_.max_masking, "masking relays"};
    ReplayGuard replays;
    WsPool ws_pool{*this};
    CfWorkerPool cf_worker_pool{*this};

private:
    std::unique_ptr<DomainRefresh> domain_refresh_;
};

}  // namespace quillmoor
