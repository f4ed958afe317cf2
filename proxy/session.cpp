#include "session.hpp"

#include "config.hpp"
#include "handshake.hpp"
#include "logging.hpp"
#include "socket_options.hpp"
#include "stats.hpp"
#include "timeout.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmoor {

std::set<std::string> ws_blacklist;
std::map<std::string, double> dc_fail_until;
std::map<std::string, double> ip_fail_until;
double fronting_until = 0;

void reset_routing_memory() {
    ws_blacklist.clear();
    dc_fail_until.clear();
    ip_fail_until.clear();
    fronting_until = 0;
}

namespace {

using asio::ip::tcp;

constexpr Seconds HANDSHAKE_READ_TIMEOUT{10};
constexpr std::size_t DRAIN_CHUNK = 4096;

std::string peer_label(const tcp::socket& socket) {
    asio::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return "?";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// A client with the wrong secret learns nothing: no answer, no early close.
asio::awaitable<void> drain(tcp::socket& client) {
    std::array<std::uint8_t, DRAIN_CHUNK> sink;
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(
            asio::buffer(sink), asio::experimental::as_tuple(asio::use_awaitable));
        // A server stop still ends the session through its cancellation path.
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        if (ec) co_return;
    }
}

asio::awaitable<Init> read_plain_init(tcp::socket& client) {
    Init init{};
    co_await with_timeout(asio::async_read(client, asio::buffer(init), asio::use_awaitable),
                          HANDSHAKE_READ_TIMEOUT);
    co_return init;
}

asio::awaitable<void> serve_client(tcp::socket& client, const Secret& secret,
                                   const std::string& label) {
    const Init init = co_await read_plain_init(client);
    const auto handshake = _try_handshake(init, secret);
    if (!handshake) {
        ++stats.connections_bad;
        engine_log().warn("[{}] bad handshake (wrong secret or proto)", label);
        co_await drain(client);
        co_return;
    }
    engine_log().debug("[{}] handshake ok: DC{}{} proto=0x{:08X}", label, handshake->dc,
                       handshake->is_media ? " media" : "", proto_int(handshake->proto_tag));
}

void log_session_error(const std::string& label, std::exception_ptr failure) {
    auto& log = engine_log();
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        const auto code = error.code();
        if (code == asio::error::timed_out)
            log.warn("[{}] timeout during handshake", label);
        else if (code == asio::error::eof)
            log.debug("[{}] client disconnected", label);
        else if (code == asio::error::operation_aborted)
            log.debug("[{}] cancelled", label);
        else if (code == asio::error::connection_reset)
            log.debug("[{}] connection reset", label);
        else
            log.error("[{}] unexpected OS error: {}", label, describe(error));
    } catch (const std::exception& error) {
        log.error("[{}] unexpected: {}", label, error.what());
    }
}

}  // namespace

asio::awaitable<void> _handle_client(tcp::socket client, Secret secret) {
    ++stats.connections_total;
    ++stats.connections_active;
    const std::string label = peer_label(client);
    set_sock_opts(client, proxy_config.buffer_size);
    try {
        co_await serve_client(client, secret, label);
    } catch (...) {
        log_session_error(label, std::current_exception());
    }
    --stats.connections_active;
    asio::error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
    client.close(ignored);
}

}  // namespace quillmoor
