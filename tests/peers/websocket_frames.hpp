// WebSocket frames and the upgrade's accept key, both ends.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "peer_crypto.hpp"

namespace quillmoor::peers {

enum class Opcode : std::uint8_t {
    continuation = 0,
    text = 1,
    binary = 2,
    close = 8,
    ping = 9,
    pong = 10
};

using FrameMask = std::array<std::uint8_t, 4>;

struct FrameHeader {
    bool fin = true;
    std::uint8_t reserved_bits = 0;
    Opcode opcode = Opcode::binary;
    std::optional<FrameMask> mask;
    std::uint64_t payload_size = 0;
    std::size_t header_size = 0;
};

// A final frame's header; `payload_size` may announce more than will ever be sent.
Bytes encode_frame_header(Opcode opcode, std::uint64_t payload_size, std::optional<FrameMask> mask);
Bytes encode_frame(Opcode opcode, ByteView payload, std::optional<FrameMask> mask = std::nullopt);
FrameMask random_mask();
// `frame` with its FIN bit cleared: a piece of a fragmented message.
Bytes without_fin(Bytes frame);

// The header at the front of `bytes`, or nothing while it is incomplete.
std::optional<FrameHeader> parse_frame_header(ByteView bytes);

// Masking and unmasking are the same XOR.
void apply_mask(std::span<std::uint8_t> payload, FrameMask mask);

Bytes close_payload(std::uint16_t code);
std::optional<std::uint16_t> close_code(ByteView payload);

std::string websocket_accept(std::string_view key);

}  // namespace quillmoor::peers
