/*
 * Carries a session over the first alternative route that connects: a WebSocket through a worker
 * domain, a WebSocket through a domain from the balancer, then plain TCP. do_fallback fixes that
 * order, and each route answers false when it could not connect, at which point nothing has been
 * read from or written to the client here, so the next route can start afresh. Once connected, a
 * route sends relay_init before anything else and hands the session to a bridge. An exception from
 * then on passes to the caller instead of leading to another route.
 */
#include "fallback.hpp"

#include "engine.hpp"
#include "errors.hpp"
#include "logging.hpp"
#include "pool.hpp"
#include "raw_websocket.hpp"
#include "relay.hpp"
#include "socket_options.hpp"
#include "span_buffer.hpp"
#include "stats.hpp"
#include "timeout.hpp"

#include <algorithm>
#include <random>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quillmoor {

namespace {

using asio::ip::tcp;

// One generator per thread, seeded at its first use, so shuffles on different threads share no
// state and need no lock.
std::mt19937& shuffler() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}

// The connected route carries the rest of the session.
asio::awaitable<void> relay_over(FallbackSession s, RawWebSocket& ws) {
    ++s.engine.stats().connections_cfproxy;
    // Must precede the bridge: the far side takes its keys from these 64 bytes, and tg_enc in the
    // context already stands just past them.
    co_await ws.send(s.relay_init);
    co_await bridge_ws_reencrypt(s.client, ws, s.label, s.ctx, s.engine.relay_limits(),
                                 s.engine.stats(), s.dc, s.is_media, s.splitter);
}

// Null means this domain failed and the caller may try another. A pooled socket skips the connect
// and its timeout.
asio::awaitable<std::unique_ptr<RawWebSocket>> connect_worker(FallbackSession s,
                                                              const std::string& domain,
                                                              const std::string& fallback_dst) {
    if (auto pooled = s.engine.cf_worker_pool().get(s.dc, domain, fallback_dst)) {
        engine_log().info("[{}] DC{}{} -> CF worker pool hit for {}", s.label, s.dc, s.media_tag,
                          fallback_dst);
        co_return pooled;
    }
    engine_log().info("[{}] DC{}{} -> trying CF worker {} for {}", s.label, s.dc, s.media_tag,
                      domain, fallback_dst);
    try {
        // Awaited inside the try, so a failed connect is caught here; returning the awaitable
        // unawaited would let the error surface in the caller.
        co_return co_await RawWebSocket::connect(
            domain, domain, s.engine.timeouts().fallback_connect, worker_path(fallback_dst, s.dc),
            std::nullopt, s.engine.socket_tuning());
    } catch (const std::exception& error) {
        engine_log().warn("[{}] DC{}{} CF worker {} failed: {}", s.label, s.dc, s.media_tag, domain,
                          describe(error));
    }
    co_return nullptr;
}

}  // namespace

asio::awaitable<void> connect_tcp(tcp::socket& socket, const std::string& dst, int port) {
    // Throws when dst is not a literal address, as nothing here resolves names. The port is cut to
    // 16 bits below, so 65536 would become 0.
    const auto address = asio::ip::make_address(dst);
    co_await socket.async_connect(tcp::endpoint(address, static_cast<unsigned short>(port)),
                                  asio::use_awaitable);
}

asio::awaitable<bool> cfproxy_worker_fallback(FallbackSession s, const std::string& fallback_dst) {
    // A copy, so the shuffle spreads sessions over the domains without reordering the shared
    // configuration.
    std::vector<std::string> order = s.engine.config().cfproxy_worker_domains;
    if (order.empty()) co_return false;
    std::ranges::shuffle(order, shuffler());
    for (const auto& domain : order) {
        auto ws = co_await connect_worker(s, domain, fallback_dst);
        if (!ws) continue;
        co_await relay_over(s, *ws);
        co_return true;
    }
    co_return false;
}

asio::awaitable<bool> cfproxy_fallback(FallbackSession s) {
    engine_log().info("[{}] DC{}{} -> trying CF proxy", s.label, s.dc, s.media_tag);
    Balancer& balancer = s.engine.balancer();
    for (const auto& domain : balancer.get_domains_for_dc(s.dc)) {
        const std::string host = cfproxy_host(s.dc, domain);
        // Declared outside the try so that the relay runs outside it too: an error in mid-session
        // must not count as a failed connect and start the next domain with ciphers already
        // advanced.
        std::unique_ptr<RawWebSocket> ws;
        try {
            ws = co_await RawWebSocket::connect(host, host, s.engine.timeouts().fallback_connect,
                                                "/apiws", std::nullopt, s.engine.socket_tuning());
        } catch (const std::exception& error) {
            engine_log().warn("[{}] DC{}{} CF proxy failed: {}", s.label, s.dc, s.media_tag,
                              describe(error));
            continue;
        }
        // Recorded before relaying, because relay_over returns only when the session is over.
        if (balancer.update_domain_for_dc(s.dc, domain))
            engine_log().info("[{}] Switched active CF domain", s.label);
        co_await relay_over(s, *ws);
        co_return true;
    }
    co_return false;
}

asio::awaitable<bool> tcp_fallback(FallbackSession s, const std::string& dst, int port) {
    tcp::socket remote(co_await asio::this_coro::executor);
    try {
        // connect_tcp has no time bound of its own, so the limit is put on here. A malformed dst
        // also ends in this catch and gives false.
        co_await with_timeout(connect_tcp(remote, dst, port), s.engine.timeouts().fallback_connect);
    } catch (const std::exception& error) {
        engine_log().warn("[{}] TCP fallback to {}:{} failed: {}", s.label, dst, port,
                          describe(error));
        co_return false;
    }
    // Done after the connect, which is what opens the socket; until then there is no descriptor to
    // set options on.
    set_sock_opts(remote, s.engine.socket_tuning());
    ++s.engine.stats().connections_tcp_fallback;
    TcpStream dc_stream(remote);
    co_await dc_stream.write(s.relay_init);
    co_await bridge_tcp_reencrypt(s.client, dc_stream, s.label, s.ctx, s.engine.relay_limits(),
                                  s.engine.stats());
    co_return true;
}

asio::awaitable<bool> do_fallback(FallbackSession s) {
    // Each route's result is taken into a variable of its own: GCC 12 can
    // lose track of the frame when co_await sits inside a condition.
    const auto& addresses = s.engine.endpoints().dc_addresses;
    // The iterator is used again after the awaits below, so the address map must not drop this
    // entry while a route is being tried.
    const auto fallback = addresses.find(s.dc);
    // The worker and TCP routes need an address, while cfproxy_fallback builds its host from the
    // DC number and a domain. A DC missing from the map can thus still be served, by that route
    // alone.
    const bool has_address = fallback != addresses.end();
    if (has_address && !s.engine.config().cfproxy_worker_domains.empty()) {
        const bool carried = co_await cfproxy_worker_fallback(s, fallback->second);
        if (carried) co_return true;
    }
    if (s.engine.config().fallback_cfproxy) {
        const bool carried = co_await cfproxy_fallback(s);
        if (carried) co_return true;
    }
    if (!has_address) co_return false;
    engine_log().info("[{}] DC{}{} -> TCP fallback to {}:{}", s.label, s.dc, s.media_tag,
                      fallback->second, TCP_FALLBACK_PORT);
    co_return co_await tcp_fallback(s, fallback->second, TCP_FALLBACK_PORT);
}

}  // namespace quillmoor
