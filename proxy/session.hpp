// One client connection's life, from acceptance to close.
#pragma once

#include "crypto.hpp"

#include <array>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace quillmoor {

class Engine;

using Secret = std::array<std::uint8_t, 16>;

// Never throws: every failure, cancellation included, is logged and ends only this session.
asio::awaitable<void> handle_client(Engine& engine, asio::ip::tcp::socket client, Secret secret);

}  // namespace quillmoor
