#include "relay.hpp"

#include "buffers.hpp"
#include "errors.hpp"
#include "logging.hpp"
#include "stats.hpp"

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace quillmoor {

namespace {

using namespace asio::experimental::awaitable_operators;

bool is_cancellation(const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
}

struct WsRelayState {
    std::string close_reason = "normal";
    std::int64_t up_bytes = 0, down_bytes = 0;
    std::int64_t up_packets = 0, down_packets = 0;
};

asio::awaitable<void> send_pieces(RawWebSocket& ws, MsgSplitter::Pieces pieces) {
    if (pieces.size() == 1)
        co_await ws.send(pieces.front());
    else if (!pieces.empty())
        co_await ws.send_batch(pieces);
}

// Hands what `from` sends to `pass_on`, a chunk at a time, until it finishes.
// A buffer is taken only while bytes are at hand: a read is tried at once, as
// on a busy connection they are mostly there already, and only when none were
// does the wait for them begin, holding no buffer. Reads and writes that find
// their sockets ready never suspend, so the other tasks of the thread get their
// turn after every chunk.
template <typename PassOn>
asio::awaitable<void> for_each_chunk(ClientStream& from, PassOn pass_on) {
    const auto executor = co_await asio::this_coro::executor;
    bool waited = false;
    for (;;) {
        if (waited) co_await from.wait_readable();
        LentBuffer buffer;
        std::optional<std::size_t> n = from.read_available(buffer.span());
        if (!n && !waited) {
            waited = true;
            continue;
        }
        if (!n) n = co_await from.read_some(buffer.span());
        waited = false;
        if (*n == 0) co_return;
        co_await pass_on(buffer.span().first(*n));
        co_await asio::post(executor, asio::use_awaitable);
    }
}

asio::awaitable<void> client_to_ws(ClientStream& client, RawWebSocket& ws, CryptoCtx& ctx,
                                   MsgSplitter* splitter, WsRelayState& state) {
    co_await for_each_chunk(client, [&](std::span<std::uint8_t> chunk) -> asio::awaitable<void> {
        stats.bytes_up += static_cast<std::int64_t>(chunk.size());
        state.up_bytes += static_cast<std::int64_t>(chunk.size());
        ++state.up_packets;
        ctx.clt_dec.apply(chunk);
        if (splitter) {
            co_await send_pieces(ws, splitter->split(chunk, ctx.tg_enc));
        } else {
            ctx.tg_enc.apply(chunk);
            co_await ws.send(chunk);
        }
    });
    if (splitter) co_await send_pieces(ws, splitter->flush());
}

asio::awaitable<void> ws_to_client(ClientStream& client, RawWebSocket& ws, CryptoCtx& ctx,
                                   WsRelayState& state) {
    for (;;) {
        co_await ws.wait_readable();
        const auto message = co_await ws.recv();
        if (!message) {
            if (state.close_reason == "normal") state.close_reason = "upstream: ws_close";
            co_return;
        }
        stats.bytes_down += static_cast<std::int64_t>(message->size());
        state.down_bytes += static_cast<std::int64_t>(message->size());
        ++state.down_packets;
        ctx.tg_dec.apply(*message);
        ctx.clt_enc.apply(*message);
        co_await client.write(*message);
    }
}

// Runs one direction and turns its failure into the relay's close reason.
asio::awaitable<void> upstream(ClientStream& client, RawWebSocket& ws, CryptoCtx& ctx,
                               MsgSplitter* splitter, WsRelayState& state,
                               const std::string& label) {
    try {
        co_await client_to_ws(client, ws, ctx, splitter, state);
    } catch (const std::system_error& error) {
        if (!is_cancellation(error)) state.close_reason = "client: " + error_kind(error);
    } catch (const std::exception& error) {
        state.close_reason = "client: " + error_kind(error) + ": " + error.what();
        engine_log().debug("[{}] tcp->ws ended: {}", label, error.what());
    }
}

asio::awaitable<void> downstream(ClientStream& client, RawWebSocket& ws, CryptoCtx& ctx,
                                 WsRelayState& state, const std::string& label) {
    try {
        co_await ws_to_client(client, ws, ctx, state);
    } catch (const std::system_error& error) {
        if (is_cancellation(error)) co_return;
        state.close_reason = error.code() == asio::error::eof ? "upstream: tcp_reset"
                                                              : "upstream: " + error_kind(error);
    } catch (const std::exception& error) {
        state.close_reason = "upstream: " + error_kind(error) + ": " + error.what();
        engine_log().debug("[{}] ws->tcp ended: {}", label, error.what());
    }
}

std::string dc_tag(std::optional<int> dc, bool is_media) {
    if (!dc || *dc == 0) return "DC?";
    return "DC" + std::to_string(*dc) + (is_media ? "m" : "");
}

asio::awaitable<void> forward(ClientStream& from, ClientStream& to, CtrStream& dec, CtrStream& enc,
                              Counter& counter, const std::string& label) {
    try {
        co_await for_each_chunk(from, [&](std::span<std::uint8_t> chunk) -> asio::awaitable<void> {
            counter += static_cast<std::int64_t>(chunk.size());
            dec.apply(chunk);
            enc.apply(chunk);
            co_await to.write(chunk);
        });
    } catch (const std::system_error& error) {
        if (!is_cancellation(error))
            engine_log().debug("[{}] forward ended: {}", label, error.what());
    } catch (const std::exception& error) {
        engine_log().debug("[{}] forward ended: {}", label, error.what());
    }
}

// Runs `relay`, then `close_both` even when the relay was cancelled, and passes
// the cancellation on afterwards. Awaiting anything while cancelled would
// rethrow at once, so the cancellation is set aside until both sides are closed.
asio::awaitable<void> relay_then_close(asio::awaitable<void> relay,
                                       std::function<asio::awaitable<void>()> close_both) {
    co_await std::move(relay);
    const bool cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    co_await asio::this_coro::reset_cancellation_state();
    co_await close_both();
    if (cancelled) throw std::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> relay_ws(ClientStream& client, RawWebSocket& ws, const std::string& label,
                               CryptoCtx& ctx, std::optional<int> dc, bool is_media,
                               MsgSplitter* splitter) {
    const auto started = std::chrono::steady_clock::now();
    WsRelayState state;
    co_await (upstream(client, ws, ctx, splitter, state, label) ||
              downstream(client, ws, ctx, state, label));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    engine_log().info("[{}] {} WS session closed ({}): ^{} ({} pkts) v{} ({} pkts) in {:.1f}s",
                      label, dc_tag(dc, is_media), state.close_reason, human_bytes(state.up_bytes),
                      state.up_packets, human_bytes(state.down_bytes), state.down_packets,
                      elapsed.count());
}

}  // namespace

asio::awaitable<void> bridge_ws_reencrypt(ClientStream& client, RawWebSocket& ws,
                                          const std::string& label, CryptoCtx& ctx,
                                          Seconds close_limit, std::optional<int> dc,
                                          bool is_media, MsgSplitter* splitter) {
    co_await relay_then_close(relay_ws(client, ws, label, ctx, dc, is_media, splitter),
                              [&]() -> asio::awaitable<void> {
                                  co_await ws.close(close_limit);
                                  client.close();
                              });
}

asio::awaitable<void> bridge_tcp_reencrypt(ClientStream& client, ClientStream& remote,
                                           const std::string& label, CryptoCtx& ctx) {
    co_await relay_then_close(
        [&]() -> asio::awaitable<void> {
            co_await (forward(client, remote, ctx.clt_dec, ctx.tg_enc, stats.bytes_up, label) ||
                      forward(remote, client, ctx.tg_dec, ctx.clt_enc, stats.bytes_down, label));
        }(),
        [&]() -> asio::awaitable<void> {
            client.close();
            remote.close();
            co_return;
        });
}

}  // namespace quillmoor
