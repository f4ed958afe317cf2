/*
 * Takes one accepted socket through intake, authentication and routing to a relay, and closes it
 * at the end. `serve_client` reads the init and checks it against the secret and the replay
 * memory; a rejected client is drained in silence, an accepted one goes to a `Router`. The router
 * picks between a gateway WebSocket and the fallback, using the routing memory shared by all
 * sessions, and reports its results back there. Failures travel as exceptions up to
 * `handle_client`, which logs them, so the steps in between catch only what they can act on.
 */
#include "session.hpp"

#include "client_stream.hpp"
#include "draining.hpp"
#include "engine.hpp"
#include "errors.hpp"
#include "fallback.hpp"
#include "handshake.hpp"
#include "intake.hpp"
#include "logging.hpp"
#include "raw_websocket.hpp"
#include "relay.hpp"
#include "socket_options.hpp"
#include "splitter.hpp"
#include "stats.hpp"
#include "timeout.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

namespace quillmoor {

namespace {

using asio::ip::tcp;

constexpr std::size_t DRAIN_CHUNK = 4096;

std::string peer_label(const tcp::socket& socket) {
    asio::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // The peer may have gone already, and then its address can't be read; the session goes on
    // under a placeholder label.
    if (ec) return "?";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Reuses one fixed buffer, so a client that keeps sending costs no more memory; a read of 0 bytes
// marks the end of its stream.
asio::awaitable<void> discard_all(ClientStream& client) {
    std::array<std::uint8_t, DRAIN_CHUNK> sink;
    for (;;) {
        const std::size_t n = co_await client.read_some(sink);
        if (n == 0) co_return;
    }
}

// A client with the wrong secret learns nothing: no answer, and no close before it
// leaves, the drain deadline passes or newer such clients push it out.
asio::awaitable<void> drain(Engine& engine, ClientStream& client, tcp::socket& socket,
                            const std::string& label) {
    // Needs a name although nothing reads it: an unnamed temporary would be destroyed at the end
    // of this statement, before the wait begins.
    const auto ticket = engine.draining().enter(label, {&socket});
    try {
        co_await with_timeout(discard_all(client), engine.timeouts().drain);
    } catch (const DeadlineExpired&) {
        engine_log().debug("[{}] drain deadline passed; closing", label);
    } catch (const std::system_error& error) {
        // A server stop still ends the session through its cancellation path.
        if (error.code() == asio::error::operation_aborted) throw;
    }
}

// One authenticated session on its way to Telegram.
class Router {
public:
    // Stores references to the client, relay init, crypto context and label, so these must outlive
    // `route`; `serve_client` keeps them in its own frame until then. The DC key adds an `m` for
    // media: DC 4 gives "4", or "4m" for media.
    Router(Engine& engine, ClientStream& client, const ClientHandshake& handshake,
           const Init& relay_init, CryptoCtx& ctx, const std::string& label)
        : engine_(engine),
          client_(client),
          dc_(handshake.dc),
          is_media_(handshake.is_media),
          proto_(proto_int(handshake.proto_tag)),
          relay_init_(relay_init),
          ctx_(ctx),
          label_(label),
          dc_key_(std::to_string(dc_) + (is_media_ ? "m" : "")),
          media_tag_(is_media_ ? " media" : ""),
          now_(engine.now()) {
        const auto& redirects = engine.config().dc_redirects;
        // `target_` stays empty for a DC without a configured address. `route` tests that first,
        // and every later `*target_` relies on it.
        if (const auto it = redirects.find(dc_); it != redirects.end()) target_ = it->second;
    }

    asio::awaitable<void> route() {
        if (!target_) {
            engine_log().info("[{}] DC{} not in config -> fallback", label_, dc_);
            co_return co_await straight_to_fallback();
        }
        const auto plan =
            engine_.routing().plan(dc_key_, *target_, engine_.cf_route_configured(), now_);
        if (plan.way == RoutingMemory::Way::fallback_blacklisted) {
            info("WS blacklisted -> fallback");
            co_return co_await straight_to_fallback();
        }
        if (plan.way == RoutingMemory::Way::fallback_address_timed_out) {
            info("WS connect to {} was timed out -> fallback", *target_);
            co_return co_await straight_to_fallback();
        }
        auto ws = co_await gateway_connection(plan);
        if (!ws) {
            // `outcomes_` holds direct attempts only. It is empty when planned fronting failed,
            // and the DC key then still gets its cooldown.
            log_verdict(engine_.routing().failed(dc_key_, *target_, outcomes_, now_));
            const bool carried = co_await fallback();
            if (carried) info("fallback closed");
            co_return;
        }
        // Reached for pooled, fronted and direct connections alike, so any of them ends both
        // cooldowns.
        engine_.routing().connected(dc_key_, *target_);
        ++engine_.stats().connections_ws;
        MsgSplitter splitter(proto_);
        engine_log().debug("[{}] MsgSplitter activated for proto 0x{:08X}", label_, proto_);
        // The relay init must be the first message, since `bridge_ws_reencrypt` expects it to have
        // been sent and continues with the stream encrypted by `ctx_`.
        co_await ws->send(relay_init_);
        co_await bridge_ws_reencrypt(client_, *ws, label_, ctx_, engine_.relay_limits(),
                                     engine_.stats(), dc_, is_media_, &splitter);
    }

private:
    // The message is formatted first and passed on as an argument, so braces in its text are not
    // read as placeholders. A media session on DC 4 gives `[label] DC4 media WS cooldown for 60s`.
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

    asio::awaitable<bool> fallback() {
        MsgSplitter splitter(proto_);
        co_return co_await do_fallback(
            {engine_, client_, relay_init_, label_, dc_, is_media_, media_tag_, ctx_, &splitter});
    }

    // For sessions that skip the gateway. After a failed gateway attempt `route` calls `fallback`
    // itself and logs only a relay that was carried.
    asio::awaitable<void> straight_to_fallback() {
        const bool carried = co_await fallback();
        if (!carried) warn("no fallback available");
    }

    asio::awaitable<std::unique_ptr<RawWebSocket>> gateway_connection(RoutingMemory::Plan plan) {
        names_ = ws_domains(dc_, is_media_);
        // The pool comes before the fronting test, so a ready connection is used even while
        // fronting is on.
        if (auto pooled = engine_.ws_pool().get(dc_, is_media_, *target_, names_)) {
            info("-> pool hit via {}", *target_);
            co_return pooled;
        }
        if (plan.fronting) {
            info("-> fronting / Host {}", names_.front());
            auto ws = co_await fronted();
            // While fronting is on, direct attempts are skipped. A failure switches it off, so the
            // next session that finds no pooled connection tries the direct way again.
            engine_.routing().fronting_worked(ws != nullptr, now_);
            co_return ws;
        }
        const Timeouts& timeouts = engine_.timeouts();
        auto ws = co_await direct(plan.short_timeout ? timeouts.gateway_connect_after_failure
                                                     : timeouts.gateway_connect);
        // Only a timeout leads to fronting, as a redirect or a refusal is recorded and left to the
        // fallback. `direct` stops at a timeout, so looking at the last outcome is enough:
        // {redirected, timed_out} qualifies, {refused, refused} does not.
        if (!ws && !outcomes_.empty() && outcomes_.back() == Outcome::timed_out) {
            info("-> fronting fallback (Host {})", names_.front());
            ws = co_await fronted();
            if (ws) {
                // Only success is recorded here: this session's plan had fronting off, so a
                // failure has nothing to switch off.
                engine_.routing().fronting_worked(true, now_);
                info("fronting OK for {}s", static_cast<int>(FRONTING_COOLDOWN));
            }
        }
        co_return ws;
    }

    // Reports failure as a null pointer and leaves `outcomes_` alone, so a fronting failure can't
    // count towards blacklisting the DC key.
    asio::awaitable<std::unique_ptr<RawWebSocket>> fronted() {
        try {
            auto ws = co_await RawWebSocket::connect(
                *target_, names_.front(), engine_.timeouts().gateway_connect, "/apiws",
                std::string(FRONTING_HOST), engine_.socket_tuning());
            ++engine_.stats().connections_fronting;
            co_return ws;
        } catch (const std::exception& error) {
            ++engine_.stats().ws_errors;
            warn("fronting failed: {}", describe(error));
        }
        co_return nullptr;
    }

    // Each gateway name in turn, as far as the outcome of the last one allows.
    asio::awaitable<std::unique_ptr<RawWebSocket>> direct(Seconds timeout) {
        for (const auto& name : names_) {
            info("-> wss://{}/apiws via {}", name, *target_);
            try {
                co_return co_await RawWebSocket::connect(*target_, name, timeout, "/apiws",
                                                         std::nullopt, engine_.socket_tuning());
            } catch (const WsHandshakeError& refused) {
                outcomes_.push_back(refused.is_redirect() ? Outcome::redirected : Outcome::refused);
                if (refused.is_redirect())
                    warn("got {} from {} -> {}", refused.status_code, name,
                         refused.location.value_or("?"));
                else
                    warn("WS handshake: {}", refused.status_line);
            } catch (const DeadlineExpired&) {
                outcomes_.push_back(Outcome::timed_out);
                warn("WS connect timed out via {}", name);
            } catch (const std::exception& error) {
                // Errors without a handler of their own count as refusals, so a session goes on to
                // the next name. This handler must stay last, because it would also catch more
                // specific types derived from `std::exception`.
                outcomes_.push_back(Outcome::refused);
                warn("WS connect failed: {}", describe(error));
            }
            ++engine_.stats().ws_errors;
            // Each handler above has added an outcome, so `back()` is valid; a successful connect
            // has already returned.
            if (!tries_next_name(outcomes_.back(), Connector::session)) break;
        }
        co_return nullptr;
    }

    // `cooldown_after_redirect` gets no line here, because `direct` has already warned about the
    // redirect.
    void log_verdict(RoutingMemory::Verdict verdict) {
        if (verdict == RoutingMemory::Verdict::blacklisted)
            warn("blacklisted for WS (all 302)");
        else if (verdict == RoutingMemory::Verdict::cooldown)
            info("WS cooldown for {}s", static_cast<int>(DC_FAIL_COOLDOWN));
    }

    Engine& engine_;
    ClientStream& client_;
    const int dc_;
    const bool is_media_;
    const std::uint32_t proto_;
    const Init& relay_init_;
    CryptoCtx& ctx_;
    const std::string& label_;
    const std::string dc_key_;
    const std::string media_tag_;
    // Read once, when the router is built, so cooldowns count from the start of routing and not
    // from the failure: if the attempts take 10 seconds, a 60-second cooldown has 50 left.
    const double now_;
    std::optional<std::string> target_;
    // Filled by `gateway_connection` before `direct` and `fronted` read it.
    std::vector<std::string> names_;
    std::vector<Outcome> outcomes_;  // of the direct attempts, one per name tried
};

// `label` becomes the one the intake returns (a PROXY header may change it).
asio::awaitable<void> serve_client(Engine& engine, tcp::socket& socket, const Secret& secret,
                                   std::string& label) {
    TcpStream raw(socket);
    const Timeouts& timeouts = engine.timeouts();
    const IntakeRules rules{.proxy_protocol = engine.config().proxy_protocol,
                            .masking = engine.config().fake_tls_domain,
                            .read_timeout = timeouts.handshake_read,
                            .masking_relay = {.connect = timeouts.masking_connect,
                                              .idle = timeouts.masking_idle,
                                              .close = timeouts.close,
                                              .tuning = engine.socket_tuning(),
                                              .relays = &engine.masking_relays(),
                                              .masked = &engine.stats().connections_masked},
                            .skew_warnings = &engine.skew_warnings(),
                            .replays = &engine.replays(),
                            .now = engine.now()};
    auto intake = co_await read_client_init(raw, secret, label, rules);
    if (!intake) co_return;
    // `label` refers to the string in `handle_client`, so errors logged there also carry the new
    // label.
    label = std::move(intake->label);
    ClientStream& client = intake->stream(raw);
    // The handshake is checked before the replay memory is asked, so inits that fail the check
    // don't take up slots and push out real ones.
    auto handshake = try_handshake(intake->init, secret);
    // Inside fake TLS the ClientHello was checked for a replay already.
    if (handshake && !intake->fake_tls && engine.replays().seen_before(intake->init)) {
        engine_log().debug("[{}] init replayed", label);
        // Dropping the handshake sends a replay down the same path as a wrong secret, so both are
        // counted as bad and drained without an answer.
        handshake.reset();
    }
    if (!handshake) {
        ++engine.stats().connections_bad;
        engine_log().warn("[{}] bad handshake (wrong secret or proto)", label);
        co_await drain(engine, client, socket, label);
        co_return;
    }
    engine_log().debug("[{}] handshake ok: DC{}{} proto=0x{:08X}", label, handshake->dc,
                       handshake->is_media ? " media" : "", proto_int(handshake->proto_tag));
    // The relay init marks media by sign, unlike the routing key: media on DC 4 becomes -4 here
    // and "4m" there.
    const int dc_idx = handshake->is_media ? -handshake->dc : handshake->dc;
    const Init relay_init = generate_relay_init(handshake->proto_tag, dc_idx);
    // The context is derived from this very `relay_init`, so the router must send the same bytes;
    // a newly generated one would not match the keys.
    CryptoCtx ctx = build_crypto_ctx(handshake->prekey_iv, secret, relay_init);
    Router router(engine, client, *handshake, relay_init, ctx, label);
    co_await router.route();
}

// Rethrows the stored exception to sort it by type. Disconnects, resets and cancellations are
// ordinary ends and go to the debug level; other system errors are logged as errors.
void log_session_error(const std::string& label, std::exception_ptr failure) {
    auto& log = engine_log();
    try {
        std::rethrow_exception(std::move(failure));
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

// The socket and the secret are taken by value because a coroutine keeps its parameters in its own
// frame: the accept loop moves on to the next client while this session still runs.
asio::awaitable<void> handle_client(Engine& engine, tcp::socket client, Secret secret) {
    Stats& stats = engine.stats();
    ++stats.connections_total;
    ++stats.connections_active;
    std::string label = peer_label(client);
    set_sock_opts(client, engine.socket_tuning());
    try {
        co_await serve_client(engine, client, secret, label);
    } catch (...) {
        log_session_error(label, std::current_exception());
    }
    // Reached after success and failure alike, thanks to the catch-all above. The session stops
    // counting as active before its closing wait.
    --stats.connections_active;
    // A stopping server still lets each client's last bytes arrive, for a moment.
    co_await asio::this_coro::reset_cancellation_state();
    // Without the reset just above, a cancelled session would throw at this `co_await` and miss
    // its graceful close.
    co_await close_gracefully(client, engine.timeouts().close);
}

}  // namespace quillmoor
