// The routes a session takes when the gateway WebSocket is not to be used:
// Cloudflare Worker domains, Cloudflare-proxied domains, then direct TCP.
#pragma once

#include "client_stream.hpp"
#include "handshake.hpp"
#include "splitter.hpp"

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace quillmoor {

class Engine;

inline constexpr int TCP_FALLBACK_PORT = 443;

// What every route needs of the session.
struct FallbackSession {
    Engine& engine;
    ClientStream& client;
    const Init& relay_init;
    const std::string& label;
    int dc;
    bool is_media;
    const std::string& media_tag;  // " media" or empty
    CryptoCtx& ctx;
    MsgSplitter* splitter;
};

// True when a route connected and carried the session to its end.
asio::awaitable<bool> do_fallback(FallbackSession session);

asio::awaitable<bool> cfproxy_worker_fallback(FallbackSession session,
                                              const std::string& fallback_dst);
asio::awaitable<bool> cfproxy_fallback(FallbackSession session);
asio::awaitable<bool> tcp_fallback(FallbackSession session, const std::string& dst, int port);

// Connects `socket` to the address `dst` (no name) and `port`, without a time bound.
asio::awaitable<void> connect_tcp(asio::ip::tcp::socket& socket, const std::string& dst, int port);

}  // namespace quillmoor
