#include "session.hpp"

#include "client_stream.hpp"
#include "config.hpp"
#include "errors.hpp"
#include "handshake.hpp"
#include "intake.hpp"
#include "logging.hpp"
#include "raw_websocket.hpp"
#include "relay.hpp"
#include "socket_options.hpp"
#include "splitter.hpp"
#include "stats.hpp"

#include <asio/error.hpp>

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

constexpr std::size_t DRAIN_CHUNK = 4096;
constexpr Seconds GATEWAY_CONNECT_TIMEOUT{5};

std::string peer_label(const tcp::socket& socket) {
    asio::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return "?";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// A client with the wrong secret learns nothing: no answer, no early close.
asio::awaitable<void> drain(ClientStream& client) {
    std::array<std::uint8_t, DRAIN_CHUNK> sink;
    try {
        while (co_await client.read_some(sink) > 0) {
        }
    } catch (const std::system_error& error) {
        // A server stop still ends the session through its cancellation path.
        if (error.code() == asio::error::operation_aborted) throw;
    }
}

// The DC's gateway at its configured address, under its first name.
asio::awaitable<void> relay_over_gateway(ClientStream& client, const ClientHandshake& handshake,
                                         const Init& relay_init, CryptoCtx& ctx,
                                         const std::string& label) {
    const auto target = proxy_config.dc_redirects.find(handshake.dc);
    if (target == proxy_config.dc_redirects.end()) co_return;
    const std::string name = ws_domains(handshake.dc, handshake.is_media).front();
    std::unique_ptr<RawWebSocket> ws;
    try {
        ws = co_await RawWebSocket::connect(target->second, name, GATEWAY_CONNECT_TIMEOUT);
    } catch (const std::exception& error) {
        ++stats.ws_errors;
        engine_log().warn("[{}] DC{} WS connect failed: {}", label, handshake.dc, error.what());
        co_return;
    }
    ++stats.connections_ws;
    const std::uint32_t proto = proto_int(handshake.proto_tag);
    MsgSplitter splitter(relay_init, proto);
    engine_log().debug("[{}] MsgSplitter activated for proto 0x{:08X}", label, proto);
    co_await ws->send(relay_init);
    co_await bridge_ws_reencrypt(client, *ws, label, ctx, handshake.dc, handshake.is_media,
                                 &splitter);
}

// `label` becomes the one the intake returns (a PROXY header may change it).
asio::awaitable<void> serve_client(tcp::socket& socket, const Secret& secret, std::string& label) {
    TcpStream raw(socket);
    auto intake = co_await _read_client_init(raw, secret, label, proxy_config.fake_tls_domain);
    if (!intake) co_return;
    label = std::move(intake->label);
    ClientStream& client = intake->stream(raw);
    const auto handshake = _try_handshake(intake->init, secret);
    if (!handshake) {
        ++stats.connections_bad;
        engine_log().warn("[{}] bad handshake (wrong secret or proto)", label);
        co_await drain(client);
        co_return;
    }
    const std::uint32_t proto = proto_int(handshake->proto_tag);
    engine_log().debug("[{}] handshake ok: DC{}{} proto=0x{:08X}", label, handshake->dc,
                       handshake->is_media ? " media" : "", proto);
    const int dc_idx = handshake->is_media ? -handshake->dc : handshake->dc;
    const Init relay_init = _generate_relay_init(handshake->proto_tag, dc_idx);
    CryptoCtx ctx = _build_crypto_ctx(handshake->prekey_iv, secret, relay_init);
    co_await relay_over_gateway(client, *handshake, relay_init, ctx, label);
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
    std::string label = peer_label(client);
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
