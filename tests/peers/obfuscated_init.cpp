/*
 * Builds and reads inits with one shared derivation, so both ends arrive at the same pair of key
 * streams. make_init draws random bytes, writes the tag and index, derives the streams and
 * encrypts only the end; decode_init derives the same streams from the bytes left in clear and
 * decrypts to reach the tag. The client and relay functions differ only in whether a secret is
 * passed.
 */
#include "obfuscated_init.hpp"

#include <algorithm>
#include <stdexcept>

namespace quillmoor::peers {

namespace {

constexpr std::size_t key_offset = 8;
// Covers bytes 8 to 55, ending right where the tag begins, so writing or encrypting the tag leaves
// the keys unchanged.
constexpr std::size_t key_material_size = 48;  // 32-byte key, 16-byte counter block
constexpr std::size_t tag_offset = 56;
constexpr std::size_t dc_index_offset = 60;

// The secret, when there is one, is hashed into each key; relay inits carry their keys bare.
AesCtr stream_from(ByteView key_material, std::optional<ByteView> secret) {
    // A secret that is present but empty still causes the key to be hashed; only nullopt uses it
    // bare.
    const ByteView key = key_material.first(32);
    const ByteView counter_block = key_material.subspan(32, 16);
    return secret ? AesCtr(sha256(concat(key, *secret)), counter_block)
                  : AesCtr(key, counter_block);
}

InitStreams init_streams(ByteView init, std::optional<ByteView> secret) {
    const ByteView material = init.subspan(key_offset, key_material_size);
    // The backward stream reads the same 48 bytes from the end: its key is init bytes 55 down to
    // 24, its counter block 23 down to 8.
    const Bytes reversed(material.rbegin(), material.rend());
    return InitStreams{stream_from(material, secret), stream_from(reversed, secret)};
}

Bytes draw_init_start() {
    Bytes init = random_bytes(init_size);
    while (!has_allowed_start(init)) init = random_bytes(init_size);
    return init;
}

MadeInit make_init(ProtoTag tag, std::int16_t dc_index, std::optional<ByteView> secret) {
    Bytes init = draw_init_start();
    std::copy(tag.begin(), tag.end(), init.begin() + tag_offset);
    // Goes through unsigned so negative indexes shift cleanly, low byte first: -2 becomes 0xFFFE,
    // stored as FE FF, and decode_init turns it back into -2.
    const auto index = static_cast<std::uint16_t>(dc_index);
    init[dc_index_offset] = static_cast<std::uint8_t>(index);
    init[dc_index_offset + 1] = static_cast<std::uint8_t>(index >> 8);

    InitStreams streams = init_streams(init, secret);
    // All 64 bytes pass through the stream, though only those from 56 on are kept. This puts the
    // tag at key stream position 56 and leaves the stream at 64, as the receiver's will be.
    const Bytes encrypted = streams.forward.apply(init);
    std::copy(encrypted.begin() + tag_offset, encrypted.end(), init.begin() + tag_offset);
    return MadeInit{std::move(init), std::move(streams)};
}

std::optional<DecodedInit> decode_init(ByteView init, std::optional<ByteView> secret) {
    if (init.size() != init_size) throw std::invalid_argument("an init is 64 bytes");
    InitStreams streams = init_streams(init, secret);
    const Bytes plain = streams.forward.apply(init);
    ProtoTag tag{};
    std::copy_n(plain.begin() + tag_offset, tag.size(), tag.begin());
    // With a wrong secret the decrypted tag is noise, so this is the normal way out for a
    // mismatch; a wrong length throws instead.
    if (!transport_of(tag)) return std::nullopt;
    const auto index =
        static_cast<std::uint16_t>(plain[dc_index_offset] | plain[dc_index_offset + 1] << 8);
    return DecodedInit{tag, static_cast<std::int16_t>(index), std::move(streams)};
}

}  // namespace

bool has_allowed_start(ByteView init) {
    static const std::array<ProtoTag, 6> reserved_starts{{
        {0x16, 0x03, 0x01, 0x02},
        {'G', 'E', 'T', ' '},
        {'H', 'E', 'A', 'D'},
        {'P', 'O', 'S', 'T'},
        {0xDD, 0xDD, 0xDD, 0xDD},
        {0xEE, 0xEE, 0xEE, 0xEE},
    }};
    // Reads the first eight bytes without a size check, so the caller must pass at least that
    // many.
    const ProtoTag start{init[0], init[1], init[2], init[3]};
    const bool continues_with_zeros =
        std::all_of(init.begin() + 4, init.begin() + 8, [](auto b) { return b == 0; });
    return init[0] != 0xEF && !continues_with_zeros &&
           std::find(reserved_starts.begin(), reserved_starts.end(), start) ==
               reserved_starts.end();
}

MadeInit make_client_init(ByteView secret, ProtoTag tag, std::int16_t dc_index) {
    return make_init(tag, dc_index, secret);
}

MadeInit make_relay_init(ProtoTag tag, std::int16_t dc_index) {
    return make_init(tag, dc_index, std::nullopt);
}

std::optional<DecodedInit> decode_client_init(ByteView init, ByteView secret) {
    return decode_init(init, secret);
}

std::optional<DecodedInit> decode_relay_init(ByteView init) {
    return decode_init(init, std::nullopt);
}

}  // namespace quillmoor::peers
