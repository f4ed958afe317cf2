// The two relays that carry a session once its route is open: decrypt with
// the client's keys and encrypt with the relay's, in both directions, until
// either side ends.
#pragma once

#include "client_stream.hpp"
#include "handshake.hpp"
#include "raw_websocket.hpp"
#include "splitter.hpp"

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace quillmoor {

// Client <-> gateway WebSocket (the relay init already sent). With a
// splitter, each transport packet leaves as one message. Closes both sides
// and logs the session's end line; never fails, but rethrows a cancellation
// once everything is closed.
// `close_limit` bounds the WebSocket's closing handshake.
asio::awaitable<void> bridge_ws_reencrypt(ClientStream& client, RawWebSocket& ws,
                                          const std::string& label, CryptoCtx& ctx,
                                          Seconds close_limit,
                                          std::optional<int> dc = std::nullopt,
                                          bool is_media = false, MsgSplitter* splitter = nullptr);

// Client <-> direct TCP connection to the DC (the relay init already written).
asio::awaitable<void> bridge_tcp_reencrypt(ClientStream& client, ClientStream& remote,
                                           const std::string& label, CryptoCtx& ctx);

}  // namespace quillmoor
