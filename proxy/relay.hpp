// The two relays that carry a session once its route is open: decrypt with
// the client's keys and encrypt with the relay's, in both directions, until
// the session ends. A client that finishes sending still gets the answer on
// its way, for a while; a failure on either side ends both at once.
#pragma once

#include "client_stream.hpp"
#include "handshake.hpp"
#include "raw_websocket.hpp"
#include "splitter.hpp"
#include "stats.hpp"
#include "timeout.hpp"

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace quillmoor {

struct RelayLimits {
    Seconds close{1};       // a closing handshake and the drain of each side
    Seconds half_close{5};  // after one side finished sending, for the other's answer
};

// Both relays add the bytes they carry to `stats`.

// Client <-> gateway WebSocket (the relay init already sent). With a
// splitter, each transport packet leaves as one message. Closes both sides
// and logs the session's end line; never fails, but rethrows a cancellation
// once everything is closed. A client that finishes sending is delivered
// what the gateway still sends until the gateway closes or `half_close` passes.
asio::awaitable<void> bridge_ws_reencrypt(ClientStream& client, RawWebSocket& ws,
                                          const std::string& label, CryptoCtx& ctx,
                                          RelayLimits limits, Stats& stats,
                                          std::optional<int> dc = std::nullopt,
                                          bool is_media = false, MsgSplitter* splitter = nullptr);

// Client <-> direct TCP connection to the DC (the relay init already written).
// Each side's end of stream is passed on to the other; the relay ends once
// both sides finished, `half_close` after the first did, or on a failure.
asio::awaitable<void> bridge_tcp_reencrypt(ClientStream& client, ClientStream& remote,
                                           const std::string& label, CryptoCtx& ctx,
                                           RelayLimits limits, Stats& stats);

}  // namespace quillmoor
