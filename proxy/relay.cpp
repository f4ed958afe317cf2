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
    Stats& stats;
    std::string close_reason = "normal";
    bool client_finished = false;
    std::int64_t up_bytes = 0, down_bytes = 0;
    std::int64_t up_packets = 0, down_packets = 0;
};

asio::awaitable<void> send_pieces(RawWebSocket& ws, MsgSplitter::Pieces pieces) {
    if (!pieces.empty()) co_await ws.send_frames(pieces);
}

asio::awaitable<void> client_to_ws(ClientStream& client, RawWebSocket& ws, CryptoCtx& ctx,
                                   MsgSplitter* splitter, WsRelayState& state) {
    co_await for_each_chunk(client, [&](std::span<std::uint8_t> chunk) -> asio::awaitable<void> {
        state.stats.bytes_up += static_cast<std::int64_t>(chunk.size());
        state.up_bytes += static_cast<std::int64_t>(chunk.size());
        ++state.up_packets;
        ctx.clt_dec.apply(chunk);
        if (splitter) {
            co_await send_pieces(ws, splitter->split(chunk, ctx.tg_enc));
        } else {
            ctx.tg_enc.apply(chunk);
            const FramePart whole[] = {{chunk, chunk.size()}};
            co_await ws.send_frames(whole);
        }
    });
    if (splitter) co_await send_pieces(ws, splitter->flush());
}

// Writes that find the client's socket ready never suspend, nor do reads of
// records already received, so the other tasks of the thread get their turn
// after every message.
asio::awaitable<void> ws_to_client(ClientStream& client, RawWebSocket& ws, CryptoCtx& ctx,
                                   WsRelayState& state) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        co_await ws.wait_readable();
        const auto message = co_await ws.recv();
        if (!message) {
            // After the client finished, the gateway's close ends the session as planned.
            if (state.close_reason == "normal" && !state.client_finished)
                state.close_reason = "upstream: ws_close";
            co_return;
        }
        state.stats.bytes_down += static_cast<std::int64_t>(message->size());
        state.down_bytes += static_cast<std::int64_t>(message->size());
        ++state.down_packets;
        ctx.tg_dec.apply(*message);
        ctx.clt_enc.apply(*message);
        co_await client.write(*message);
        co_await asio::post(executor, asio::use_awaitable);
    }
}

// Runs one direction and turns its failure into the relay's close reason.
// Once the client has finished sending, the gateway's answer still on its way
// is delivered for `half_close` at the most.
asio::awaitable<void> upstream(ClientStream& client, RawWebSocket& ws, CryptoCtx& ctx,
                               MsgSplitter* splitter, WsRelayState& state, Seconds half_close,
                               const std::string& label) {
    try {
        co_await client_to_ws(client, ws, ctx, splitter, state);
        state.client_finished = true;
        co_await sleep_for(half_close);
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

// The two directions of a direct TCP relay. The first to finish waits at
// most `limit` for the other, whose peer may still be answering.
class HalfClose {
public:
    explicit HalfClose(Seconds limit) : limit_(limit) {}

    asio::awaitable<void> wait_for_other_direction() {
        if (++finished_ == 2) co_return;
        co_await sleep_for(limit_);
    }

private:
    Seconds limit_;
    int finished_ = 0;
};

// One direction of a direct TCP relay; its end of stream is passed on as the
// end of `to`'s sending side. A failure ends the relay at once.
asio::awaitable<void> forward(ClientStream& from, ClientStream& to, CtrStream& dec, CtrStream& enc,
                              Counter& counter, HalfClose& half_close, const std::string& label) {
    try {
        co_await for_each_chunk(from, [&](std::span<std::uint8_t> chunk) -> asio::awaitable<void> {
            counter += static_cast<std::int64_t>(chunk.size());
            dec.apply(chunk);
            enc.apply(chunk);
            co_await to.write(chunk);
        });
        to.shutdown_send();
        co_await half_close.wait_for_other_direction();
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
                               CryptoCtx& ctx, Seconds half_close, Stats& stats,
                               std::optional<int> dc, bool is_media, MsgSplitter* splitter) {
    const auto started = std::chrono::steady_clock::now();
    WsRelayState state{.stats = stats};
    co_await (upstream(client, ws, ctx, splitter, state, half_close, label) ||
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
                                          RelayLimits limits, Stats& stats, std::optional<int> dc,
                                          bool is_media, MsgSplitter* splitter) {
    co_await relay_then_close(
        relay_ws(client, ws, label, ctx, limits.half_close, stats, dc, is_media, splitter),
        [&]() -> asio::awaitable<void> {
            co_await (ws.close(limits.close) && client.close(limits.close));
        });
}

asio::awaitable<void> bridge_tcp_reencrypt(ClientStream& client, ClientStream& remote,
                                           const std::string& label, CryptoCtx& ctx,
                                           RelayLimits limits, Stats& stats) {
    HalfClose half_close(limits.half_close);
    co_await relay_then_close(
        [&]() -> asio::awaitable<void> {
            co_await (forward(client, remote, ctx.clt_dec, ctx.tg_enc, stats.bytes_up, half_close,
                              label) ||
                      forward(remote, client, ctx.tg_dec, ctx.clt_enc, stats.bytes_down, half_close,
                              label));
        }(),
        [&]() -> asio::awaitable<void> {
            co_await (client.close(limits.close) && remote.close(limits.close));
        });
}

}  // namespace quillmoor
