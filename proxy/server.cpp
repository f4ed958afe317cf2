/*
 * Runs the proxy from opening its listening sockets to shutting down its connection pools. `serve`
 * prepares the listener and the banner, then runs `serve_until_stopped` beside a periodic
 * statistics line. Accepted sockets become tasks in one `TaskGroup` that outlives each listener,
 * so a successful restart leaves running sessions alone. The `||` operator ties the coroutines
 * together: the first to finish without an error cancels its siblings, which is how a stop or a
 * dead socket reaches the accept loops.
 */
#include "server.hpp"

#include "engine.hpp"
#include "errors.hpp"
#include "logging.hpp"
#include "session.hpp"
#include "stats.hpp"
#include "task_group.hpp"
#include "timeout.hpp"

#include <asio/co_spawn.hpp>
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
Listener open_listener(const asio::any_io_executor& executor, const ProxyConfig& config) {
    tcp::resolver resolver(executor);
    Listener listener;
    // Opening is all or nothing: the first call that throws leaves the function, and destroying
    // `listener` closes the sockets opened before it.
    for (const auto& entry :
         resolver.resolve(config.host, std::to_string(config.port), tcp::resolver::passive)) {
        tcp::acceptor acceptor(executor);
        const auto endpoint = entry.endpoint();
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        // Keeps an IPv6 wildcard socket from also claiming IPv4, which could make binding the IPv4
        // address on the same port fail.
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
asio::awaitable<void> accept_loop(Engine& engine, tcp::acceptor& acceptor, TaskGroup& sessions,
                                  const Secret& secret) {
    for (;;) {
        auto [ec, client] =
            co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (!ec) {
            sessions.spawn(handle_client(engine, std::move(client), secret));
        } else if (ec == asio::error::operation_aborted) {
            co_return;
        } else if (is_out_of_resources(ec)) {
            // These errors also count as transient, so this branch must come before that test.
            // Without the pause the loop could spin for as long as descriptors or memory are
            // short. Other transient errors match no branch and go straight to the next accept.
            engine_log().warn("accept failed: {}; pausing", ec.message());
            co_await sleep_for(engine.timeouts().retry_pause);
        } else if (!is_transient_accept_error(ec)) {
            engine_log().debug("accept failed: {}", ec.message());
            asio::error_code ignored;
            acceptor.close(ignored);
            co_return;
        }
    }
}

// The number of acceptors is known only at run time, so recursion builds the `||` chain: three
// give a0 || (a1 || a2). One loop returning therefore ends them all and leads to a restart of the
// whole listener. The span points into the listener's vector, which must not be replaced while
// this runs.
asio::awaitable<void> accept_all(Engine& engine, std::span<tcp::acceptor> acceptors,
                                 TaskGroup& sessions, const Secret& secret) {
    if (acceptors.empty()) co_return;
    if (acceptors.size() == 1)
        co_return co_await accept_loop(engine, acceptors[0], sessions, secret);
    co_await (accept_loop(engine, acceptors[0], sessions, secret) ||
              accept_all(engine, acceptors.subspan(1), sessions, secret));
}

// A second way to notice a dead listener, besides an accept loop returning; it fires only when no
// acceptor is open.
asio::awaitable<void> watchdog(const Listener& listener, Seconds interval) {
    do {
        co_await sleep_for(interval);
    } while (!listener.is_dead());
}

std::string blacklist_text(const RoutingMemory& routing) {
    const std::vector<std::string> blacklist = routing.blacklist();
    if (blacklist.empty()) return "none";
    std::vector<std::string> keys;
    keys.reserve(blacklist.size());
    for (const auto& key : blacklist) keys.push_back("DC" + key);
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

asio::awaitable<void> log_stats_forever(Engine& engine) {
    for (;;) {
        co_await sleep_for(engine.timeouts().stats_interval);
        engine_log().info("stats: {} | ws_bl: {}", engine.stats().summary(),
                          blacklist_text(engine.routing()));
    }
}

Secret decode_secret(const std::string& text) {
    const Bytes bytes = from_hex(text);
    // Checked before the copy, which would write past the 16-byte array for longer input; the text
    // must decode from 32 hexadecimal digits.
    if (bytes.size() != Secret{}.size())
        throw std::invalid_argument("secret must be 16 bytes of hexadecimal");
    Secret secret{};
    std::copy(bytes.begin(), bytes.end(), secret.begin());
    return secret;
}

bool reopen(Listener& listener, const asio::any_io_executor& executor, const ProxyConfig& config) {
    try {
        // The assignment happens only after every socket has opened, so a failure leaves
        // `listener` holding its old, closed acceptors.
        listener = open_listener(executor, config);
        return true;
    } catch (const std::system_error& error) {
        engine_log().error("Failed to restart server: {}", describe(error));
        return false;
    }
}

// Serves until stopped; restarts the listener whenever it dies.
asio::awaitable<void> serve_until_stopped(Engine& engine, Listener& listener, StopEvent& stop_event,
                                          const Secret& secret) {
    const auto executor = co_await asio::this_coro::executor;
    const ProxyConfig& config = engine.config();
    TaskGroup sessions(executor);
    for (;;) {
        auto ended =
            co_await (accept_all(engine, listener.acceptors, sessions, secret) ||
                      stop_event.wait() || watchdog(listener, engine.timeouts().listener_check));
        // The index follows the order of the operands above: 0 for the accept loops, 1 for the
        // stop, 2 for the watchdog. Reordering them would break this test.
        if (ended.index() == 1) {
            sessions.cancel_all();
            // Sessions hold references to the engine, so they must finish before this coroutine
            // returns and the caller moves on to shutting down.
            co_await sessions.wait_all();
            listener.close();
            co_return;
        }
        engine_log().warn("Listening socket died, restarting server");
        listener.close();
        co_await sleep_for(engine.timeouts().retry_pause);
        const bool reopened = reopen(listener, executor, config);
        // Reopening is tried once per failure. If it fails, this path ends the sessions and
        // returns normally, so `serve` shuts down just as after a stop.
        if (!reopened) {
            sessions.cancel_all();
            co_await sessions.wait_all();
            co_return;
        }
        engine_log().warn("Server restored, listening on {}:{}", config.host, config.port);
    }
}

}  // namespace

std::vector<std::string> banner_lines(const ProxyConfig& c) {
    std::vector<std::string> lines = {
        RULE,
        "  Quillmoor: Telegram MTProto WebSocket Bridge Proxy",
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
    // The form of the link follows the fake TLS setting: with a domain, the `ee` link carries it
    // along with the secret; without one, the `dd` link carries the secret alone.
    lines.insert(lines.end(),
                 {RULE, "  Connect:",
                  "    " + (c.fake_tls_domain.empty()
                                ? dd_link(link_host, c.port, c.secret)
                                : ee_link(link_host, c.port, c.secret, c.fake_tls_domain)),
                  RULE});
    return lines;
}

asio::awaitable<void> serve(Engine& engine, StopEvent& stop) {
    const ProxyConfig& config = engine.config();
    // A bad secret or an address that cannot be bound throws here or two steps below, before the
    // pools have started any work.
    const Secret secret = decode_secret(config.secret);
    const auto executor = co_await asio::this_coro::executor;
    Listener listener = open_listener(executor, config);
    for (const auto& line : banner_lines(config)) engine_log().info(line);

    engine.ws_pool().warmup();
    engine.cf_worker_pool().warmup();
    co_await (serve_until_stopped(engine, listener, stop, secret) || log_stats_forever(engine));
    listener.close();
    // The pools go last because sessions take connections from them, and by now every session has
    // ended.
    co_await engine.ws_pool().shut_down();
    co_await engine.cf_worker_pool().shut_down();
}

}  // namespace quillmoor
