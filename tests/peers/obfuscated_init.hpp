// The 64-byte obfuscated init that opens a client's connection to the proxy
// (keys hashed with the secret) and the proxy's connection to the gateway
// (keys used as they are), with the two key streams each one sets up.
#pragma once

#include <optional>

#include "transport_packets.hpp"

namespace quillmoor::peers {

inline constexpr std::size_t init_size = 64;

// `forward` carries what the init's sender sends after the init, `backward`
// what comes back to it.
struct InitStreams {
    AesCtr forward;
    AesCtr backward;
};

// A freshly made init and its sender's streams: `forward` already past the
// init (position 64), `backward` at position 0.
struct MadeInit {
    Bytes bytes;
    InitStreams streams;
};

MadeInit make_client_init(ByteView secret, ProtoTag tag, std::int16_t dc_index);
MadeInit make_relay_init(ProtoTag tag, std::int16_t dc_index);

// What the receiver of an init learns, with its streams positioned the same way.
struct DecodedInit {
    ProtoTag tag{};
    std::int16_t dc_index = 0;
    InitStreams streams;
};

// Decodes an init as its receiver does; nothing when the tag is not one of
// the three transports (wrong secret, or not an init at all).
std::optional<DecodedInit> decode_client_init(ByteView init, ByteView secret);
std::optional<DecodedInit> decode_relay_init(ByteView init);

// The rules every init's first eight bytes obey so it cannot be taken for
// another protocol.
bool has_allowed_start(ByteView init);

}  // namespace quillmoor::peers
