#include "server.hpp"

#include "balancer.hpp"
#include "config.hpp"
#include "errors.hpp"
#include "logging.hpp"
#include "pool.hpp"
#include "session.hpp"
#include "stats.hpp"
#include "task_group.hpp"
#include "timeout.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <span>

namespace quillmoor {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr int LISTEN_BACKLOG = 100;
const std::string RULE(60, '=');

struct Listener {
    std::vector<tcp::acceptor> acceptors;

    bool is_dead() const {
        return std::none_of(acceptors.begin(), acceptors.end(),
                            [](const tcp::acceptor& a) { return a.is_open(); });
    }
    void close() {
        asio::error_code ignored;
        for (auto& acceptor : acceptors) acceptor.close(ignored);
    }
};

// One listening socket per address the host resolves to.
Listener open_listener(const asio::any_io_executor& executor) {
    tcp::resolver resolver(executor);
    Listener listener;
    for (const auto& entry : resolver.resolve(proxy_config.host, std::to_string(proxy_config.port),
                                              tcp::resolver::passive)) {
        tcp::acceptor acceptor(executor);
        const auto endpoint = entry.endpoint();
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
        acceptor.bind(endpoint);
        acceptor.listen(LISTEN_BACKLOG);
        asio::error_code ignored;
        acceptor.set_option(tcp::no_delay(true), ignored);
        listener.acceptors.push_back(std::move(acceptor));
    }
    return listener;
}

bool is_transient_accept_error(const asio::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::would_block ||
           ec == asio::error::try_again || ec == asio::error::interrupted ||
           ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system ||
           ec == std::errc::protocol_error;
}

bool is_out_of_resources(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

// Ends when the socket can no longer accept; the socket is then closed.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, TaskGroup& sessions,
                                  const Secret& secret) {
    for (;;) {
        auto [ec, client] =
            co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (!ec) {
            sessions.spawn(_handle_client(std::move(client), secret));
        } else if (ec == asio::error::operation_aborted) {
            co_return;
        } else if (is_out_of_resources(ec)) {
            engine_log().warn("accept failed: {}; pausing", ec.message());
            co_await sleep_for(Seconds(1));
        } else if (!is_transient_accept_error(ec)) {
            engine_log().debug("accept failed: {}", ec.message());
            asio::error_code ignored;
            acceptor.close(ignored);
            co_return;
        }
    }
}

asio::awaitable<void> serve(std::span<tcp::acceptor> acceptors, TaskGroup& sessions,
                            const Secret& secret) {
    if (acceptors.empty()) co_return;
    if (acceptors.size() == 1) co_return co_await accept_loop(acceptors[0], sessions, secret);
    co_await (accept_loop(acceptors[0], sessions, secret) ||
              serve(acceptors.subspan(1), sessions, secret));
}

asio::awaitable<void> watchdog(const Listener& listener) {
    do {
        co_await sleep_for(Seconds(LISTENER_CHECK_INTERVAL));
    } while (!listener.is_dead());
}

std::string blacklist_text() {
    if (ws_blacklist.empty()) return "none";
    std::vector<std::string> keys;
    for (const auto& key : ws_blacklist) keys.push_back("DC" + key);
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

asio::awaitable<void> log_stats_forever() {
    for (;;) {
        co_await sleep_for(Seconds(STATS_INTERVAL));
        engine_log().info("stats: {} | ws_bl: {}", stats.summary(), blacklist_text());
    }
}

Secret decode_secret(const std::string& text) {
    const Bytes bytes = from_hex(text);
    if (bytes.size() != Secret{}.size())
        throw std::invalid_argument("secret must be 16 bytes of hexadecimal");
    Secret secret{};
    std::copy(bytes.begin(), bytes.end(), secret.begin());
    return secret;
}

// Serves until stopped; restarts the listener whenever it dies.
asio::awaitable<void> serve_until_stopped(Listener& listener, StopEvent& stop_event,
                                          const Secret& secret) {
    const auto executor = co_await asio::this_coro::executor;
    TaskGroup sessions(executor);
    for (;;) {
        auto ended = co_await (serve(listener.acceptors, sessions, secret) || stop_event.wait() ||
                               watchdog(listener));
        if (ended.index() == 1) {
            // A cancelled _run shuts down the same orderly way, so its own
            // cancellation must not cut the waits below short.
            co_await asio::this_coro::reset_cancellation_state();
            sessions.cancel_all();
            co_await sessions.wait_all();
            listener.close();
            co_return;
        }
        engine_log().warn("Listening socket died, restarting server");
        listener.close();
        co_await sleep_for(Seconds(LISTENER_RESTART_DELAY));
        try {
            listener = open_listener(executor);
        } catch (const std::system_error& error) {
            engine_log().error("Failed to restart server: {}", describe(error));
            co_return;
        }
        engine_log().warn("Server restored, listening on {}:{}", proxy_config.host,
                          proxy_config.port);
    }
}

}  // namespace

std::vector<std::string> banner_lines() {
    const auto& c = proxy_config;
    std::vector<std::string> lines = {
        RULE,
        "  Veduzuza ZADozov OD Ozizaz Erivi",
        "  Listening on   " + c.host + ":" + std::to_string(c.port),
        "  Secret:        " + c.secret,
    };
    if (!c.fake_tls_domain.empty()) lines.push_back("  Fake TLS:      " + c.fake_tls_domain);
    lines.push_back("  Target DC IPs:");
    for (const auto& [dc, address] : c.dc_redirects)
        lines.push_back("    DC" + std::to_string(dc) + ": " + address);
    if (c.fallback_cfproxy)
        lines.push_back(std::string("  CF proxy:      enabled (") +
                        (c.cfproxy_user_domains.empty() ? "auto" : "user") + ")");
    if (!c.cfproxy_worker_domains.empty()) {
        std::string joined;
        for (const auto& domain : c.cfproxy_worker_domains)
            joined += (joined.empty() ? "" : ", ") + domain;
        lines.push_back("  CF worker:     enabled (" + joined + ")");
    }
    const std::string link_host = get_link_host(c.host);
    lines.insert(lines.end(),
                 {RULE, "  Connect:",
                  "    " + (c.fake_tls_domain.empty()
                                ? dd_link(link_host, c.port, c.secret)
                                : ee_link(link_host, c.port, c.secret, c.fake_tls_domain)),
                  RULE});
    return lines;
}

namespace {

void start_domain_source() {
    if (!proxy_config.fallback_cfproxy) return;
    if (!proxy_config.cfproxy_user_domains.empty())
        balancer.update_domains_list(proxy_config.cfproxy_user_domains);
    else
        start_cfproxy_domain_refresh();
}

// Pooled sockets and their refills belong to this run's event loop, so they
// go before the loop does, not at the next start.
struct PoolsEmptiedAtExit {
    ~PoolsEmptiedAtExit() {
        ws_pool.reset();
        cf_worker_pool.reset();
    }
};

}  // namespace

asio::awaitable<void> _run(StopEvent* stop_event) {
    ws_pool.reset();
    cf_worker_pool.reset();
    reset_routing_memory();
    start_domain_source();
    const Secret secret = decode_secret(proxy_config.secret);
    const auto executor = co_await asio::this_coro::executor;
    Listener listener = open_listener(executor);
    for (const auto& line : banner_lines()) engine_log().info(line);

    const PoolsEmptiedAtExit pools_emptied;
    ws_pool.warmup(executor);
    cf_worker_pool.warmup(executor);
    StopEvent never_set;
    co_await (serve_until_stopped(listener, stop_event ? *stop_event : never_set, secret) ||
              log_stats_forever());
    listener.close();
}

void run_proxy(StopEvent* stop_event) {
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, _run(stop_event), [&](std::exception_ptr e) { failure = e; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quillmoor
