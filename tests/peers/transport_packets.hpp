// MTProto transport packets as a client and the gateway frame them (abridged,
// intermediate, padded intermediate), and the protocol tags that name them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "peer_crypto.hpp"

namespace quillmoor::peers {

enum class Transport { abridged, intermediate, padded_intermediate };

using ProtoTag = std::array<std::uint8_t, 4>;

ProtoTag tag_of(Transport transport);
std::string_view name_of(Transport transport);
std::optional<Transport> transport_of(ProtoTag tag);

// One whole plaintext packet: header and payload (padding included) as on the wire.
struct Packet {
    Bytes bytes;
    std::size_t header_size = 0;
    bool quick_ack = false;

    ByteView payload() const { return ByteView(bytes).subspan(header_size); }
};

// Frames `payload`; abridged payloads must be a multiple of 4 bytes, padded
// intermediate ones get 0-15 random padding bytes.
Bytes frame_packet(Transport transport, ByteView payload, bool quick_ack = false);

struct PacketHeader {
    std::size_t header_size = 0;
    std::size_t payload_size = 0;
    bool quick_ack = false;

    std::size_t packet_size() const { return header_size + payload_size; }
};

// The header at the front of `plain`, or nothing while it is incomplete.
std::optional<PacketHeader> read_packet_header(Transport transport, ByteView plain);

// Removes and returns the whole packet at the front of `plain`, or nothing
// while it is incomplete.
std::optional<Packet> take_packet(Transport transport, Bytes& plain);

}  // namespace quillmoor::peers
