#include "session.hpp"

#include "client_stream.hpp"
#include "config.hpp"
#include "errors.hpp"
#include "fallback.hpp"
#include "handshake.hpp"
#include "intake.hpp"
#include "logging.hpp"
#include "pool.hpp"
#include "raw_websocket.hpp"
#include "relay.hpp"
#include "server.hpp"
#include "socket_options.hpp"
#include "splitter.hpp"
#include "stats.hpp"
#include "timeout.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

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

double deadline_of(const std::map<std::string, double>& deadlines, const std::string& key) {
    const auto it = deadlines.find(key);
    return it == deadlines.end() ? 0 : it->second;
}

void set_fronting_until(double deadline) {
    fronting_until = deadline;
    ws_pool.fronting_until = deadline;
}

// One authenticated session on its way to Telegram.
class Router {
public:
    Router(ClientStream& client, const ClientHandshake& handshake, const Init& relay_init,
           CryptoCtx& ctx, const std::string& label)
        : client_(client),
          dc_(handshake.dc),
          is_media_(handshake.is_media),
          proto_(proto_int(handshake.proto_tag)),
          relay_init_(relay_init),
          ctx_(ctx),
          label_(label),
          dc_key_(std::to_string(dc_) + (is_media_ ? "m" : "")),
          media_tag_(is_media_ ? " media" : ""),
          now_(monotonic_now()) {
        if (const auto it = proxy_config.dc_redirects.find(dc_);
            it != proxy_config.dc_redirects.end())
            target_ = it->second;
    }

    asio::awaitable<void> route() {
        const bool fell_back = co_await straight_to_fallback();
        if (fell_back) co_return;
        auto ws = co_await gateway_connection();
        if (!ws) {
            remember_failure();
            const bool carried = co_await fallback();
            if (carried) info("fallback closed");
            co_return;
        }
        dc_fail_until.erase(dc_key_);
        ip_fail_until.erase(*target_);
        ++stats.connections_ws;
        MsgSplitter splitter(relay_init_, proto_);
        engine_log().debug("[{}] MsgSplitter activated for proto 0x{:08X}", label_, proto_);
        co_await ws->send(relay_init_);
        co_await bridge_ws_reencrypt(client_, *ws, label_, ctx_, dc_, is_media_, &splitter);
    }

private:
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        engine_log().info("[{}] DC{}{} {}", label_, dc_, media_tag_,
                          fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        engine_log().warn("[{}] DC{}{} {}", label_, dc_, media_tag_,
                          fmt::format(format, std::forward<Args>(args)...));
    }

    static bool cf_route_configured() {
        return proxy_config.fallback_cfproxy || !proxy_config.cfproxy_worker_domains.empty();
    }

    asio::awaitable<bool> fallback() {
        MsgSplitter splitter(relay_init_, proto_);
        co_return co_await do_fallback(
            {client_, relay_init_, label_, dc_, is_media_, media_tag_, ctx_, &splitter});
    }

    asio::awaitable<bool> straight_to_fallback() {
        if (!target_) {
            engine_log().info("[{}] DC{} not in config -> fallback", label_, dc_);
        } else if (ws_blacklist.contains(dc_key_)) {
            info("WS blacklisted -> fallback");
        } else if (now_ < deadline_of(ip_fail_until, *target_) && cf_route_configured()) {
            info("WS connect to {} was timed out -> fallback", *target_);
        } else {
            co_return false;
        }
        const bool carried = co_await fallback();
        if (!carried) warn("no fallback available");
        co_return true;
    }

    asio::awaitable<std::unique_ptr<RawWebSocket>> gateway_connection() {
        const bool fronting = now_ < fronting_until;
        names_ = ws_domains(dc_, is_media_);
        const auto executor = co_await asio::this_coro::executor;
        if (auto pooled = ws_pool.get(executor, dc_, is_media_, *target_, names_)) {
            info("-> pool hit via {}", *target_);
            co_return pooled;
        }
        if (fronting) {
            info("-> fronting / Host {}", names_.front());
            auto ws = co_await fronted();
            set_fronting_until(ws ? now_ + FRONTING_COOLDOWN : 0);
            if (ws) ++stats.connections_fronting;
            co_return ws;
        }
        auto ws = co_await direct();
        if (!ws && timed_out_) {
            info("-> fronting fallback (Host {})", names_.front());
            ws = co_await fronted();
            if (ws) {
                set_fronting_until(now_ + FRONTING_COOLDOWN);
                ++stats.connections_fronting;
                info("fronting OK for {}s", static_cast<int>(FRONTING_COOLDOWN));
            }
        }
        co_return ws;
    }

    asio::awaitable<std::unique_ptr<RawWebSocket>> fronted() {
        try {
            co_return co_await RawWebSocket::connect(*target_, names_.front(),
                                                     GATEWAY_CONNECT_TIMEOUT, "/apiws",
                                                     std::string(FRONTING_HOST));
        } catch (const std::exception& error) {
            ++stats.ws_errors;
            warn("fronting failed: {}", describe(error));
        }
        co_return nullptr;
    }

    // Each gateway name in turn: a redirect or refusal tries the next, a
    // timeout stops (the other name sits behind the same address).
    asio::awaitable<std::unique_ptr<RawWebSocket>> direct() {
        const Seconds timeout = now_ < deadline_of(dc_fail_until, dc_key_)
                                    ? Seconds(WS_FAIL_TIMEOUT)
                                    : GATEWAY_CONNECT_TIMEOUT;
        for (const auto& name : names_) {
            info("-> wss://{}/apiws via {}", name, *target_);
            try {
                auto ws = co_await RawWebSocket::connect(*target_, name, timeout);
                all_redirects_ = false;
                co_return ws;
            } catch (const WsHandshakeError& refused) {
                ++stats.ws_errors;
                if (refused.is_redirect()) {
                    redirect_seen_ = true;
                    warn("got {} from {} -> {}", refused.status_code, name,
                         refused.location.value_or("?"));
                } else {
                    all_redirects_ = false;
                    warn("WS handshake: {}", refused.status_line);
                }
            } catch (const DeadlineExpired&) {
                ++stats.ws_errors;
                timed_out_ = true;
                all_redirects_ = false;
                warn("WS connect timed out via {}", name);
                break;
            } catch (const std::exception& error) {
                ++stats.ws_errors;
                all_redirects_ = false;
                warn("WS connect failed: {}", describe(error));
            }
        }
        co_return nullptr;
    }

    void remember_failure() {
        if (timed_out_) ip_fail_until[*target_] = now_ + IP_FAIL_COOLDOWN;
        if (redirect_seen_ && all_redirects_) {
            ws_blacklist.insert(dc_key_);
            warn("blacklisted for WS (all 302)");
            return;
        }
        dc_fail_until[dc_key_] = now_ + DC_FAIL_COOLDOWN;
        if (!redirect_seen_) info("WS cooldown for {}s", static_cast<int>(DC_FAIL_COOLDOWN));
    }

    ClientStream& client_;
    const int dc_;
    const bool is_media_;
    const std::uint32_t proto_;
    const Init& relay_init_;
    CryptoCtx& ctx_;
    const std::string& label_;
    const std::string dc_key_;
    const std::string media_tag_;
    const double now_;
    std::optional<std::string> target_;
    std::vector<std::string> names_;
    bool redirect_seen_ = false;
    bool timed_out_ = false;
    bool all_redirects_ = true;
};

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
    engine_log().debug("[{}] handshake ok: DC{}{} proto=0x{:08X}", label, handshake->dc,
                       handshake->is_media ? " media" : "", proto_int(handshake->proto_tag));
    const int dc_idx = handshake->is_media ? -handshake->dc : handshake->dc;
    const Init relay_init = _generate_relay_init(handshake->proto_tag, dc_idx);
    CryptoCtx ctx = _build_crypto_ctx(handshake->prekey_iv, secret, relay_init);
    Router router(client, *handshake, relay_init, ctx, label);
    co_await router.route();
}

void log_session_error(const std::string& label, std::exception_ptr failure) {
    auto& log = engine_log();
    try {
        std::rethrow_exception(failure);
    } catch (const DeadlineExpired&) {
        log.warn("[{}] timeout during handshake", label);
    } catch (const std::system_error& error) {
        const auto code = error.code();
        if (code == asio::error::eof)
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
