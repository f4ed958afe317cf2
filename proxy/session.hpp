// One client connection's life, from acceptance to close.
#pragma once

#include "crypto.hpp"

#include <array>
#include <map>
#include <set>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace quillmoor {

// Routing memory shared by the sessions of one run; reset at every start.
extern std::set<std::string> ws_blacklist;           // DC keys ("2", "4m")
extern std::map<std::string, double> dc_fail_until;  // DC key -> monotonic deadline
extern std::map<std::string, double> ip_fail_until;  // gateway address -> deadline
extern double fronting_until;                        // 0 = fronting off
void reset_routing_memory();

using Secret = std::array<std::uint8_t, 16>;

// Never throws: every failure, cancellation included, is logged and ends only this session.
asio::awaitable<void> _handle_client(asio::ip::tcp::socket client, Secret secret);

}  // namespace quillmoor
