// One connection to the test gateway: TLS, the upgrade request, the scripted
// answer and, once upgraded, the WebSocket session that checks the relay's framing.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "gateway_log.hpp"
#include "gateway_script.hpp"

namespace quillmoor::peers {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
// By the Host header and the TLS server name the client sent.
using BehaviourLookup =
    std::function<Behaviour(const std::string& host, const std::string& server_name)>;

struct SessionSettings {
    GatewayLog& log;
    std::size_t index;  // this connection's entry in the log
    BehaviourLookup behaviour_for;
    bool keep_packets;
};

asio::awaitable<void> serve_gateway_connection(TlsStream stream, SessionSettings settings);

}  // namespace quillmoor::peers
