// The obfuscated MTProto init: authenticating a client's, making the relay's
// own, and the four cipher streams of one session.
#pragma once

#include "crypto.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace quillmoor {

inline constexpr std::size_t HANDSHAKE_LEN = 64;
inline constexpr std::size_t SKIP_LEN = 8;
inline constexpr std::size_t PREKEY_LEN = 32;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t IV_LEN = 16;
inline constexpr std::size_t PROTO_TAG_POS = 56;
inline constexpr std::size_t DC_IDX_POS = 60;
inline constexpr std::array<std::uint8_t, 64> ZERO_64{};

using ProtoTag = std::array<std::uint8_t, 4>;
inline constexpr ProtoTag PROTO_TAG_ABRIDGED = {0xEF, 0xEF, 0xEF, 0xEF};
inline constexpr ProtoTag PROTO_TAG_INTERMEDIATE = {0xEE, 0xEE, 0xEE, 0xEE};
inline constexpr ProtoTag PROTO_TAG_SECURE = {0xDD, 0xDD, 0xDD, 0xDD};
inline constexpr std::uint32_t PROTO_ABRIDGED_INT = 0xEFEFEFEF;
inline constexpr std::uint32_t PROTO_INTERMEDIATE_INT = 0xEEEEEEEE;
inline constexpr std::uint32_t PROTO_PADDED_INTERMEDIATE_INT = 0xDDDDDDDD;

inline constexpr std::uint8_t RESERVED_FIRST_BYTES = 0xEF;
inline constexpr std::array<std::array<std::uint8_t, 4>, 6> RESERVED_STARTS = {{
    {0x16, 0x03, 0x01, 0x02},
    {'G', 'E', 'T', ' '},
    {'H', 'E', 'A', 'D'},
    {'P', 'O', 'S', 'T'},
    {0xDD, 0xDD, 0xDD, 0xDD},
    {0xEE, 0xEE, 0xEE, 0xEE},
}};
inline constexpr std::array<std::uint8_t, 4> RESERVED_CONTINUE = {0, 0, 0, 0};

using Init = std::array<std::uint8_t, HANDSHAKE_LEN>;
// Init bytes 8-55: the client's prekey and counter block.
using PrekeyAndIv = std::array<std::uint8_t, PREKEY_LEN + IV_LEN>;

struct ClientHandshake {
    int dc = 0;
    bool is_media = false;
    ProtoTag proto_tag{};
    PrekeyAndIv prekey_iv{};
};

// The protocol tag as one number (every byte of a tag is the same, so byte
// order does not matter).
std::uint32_t proto_int(const ProtoTag& tag);

// Decodes a client init with the proxy secret; nothing when the secret is
// wrong or the transport is not one we serve.
std::optional<ClientHandshake> try_handshake(ByteView handshake, ByteView secret);

Init generate_relay_init(const ProtoTag& proto_tag, int dc_idx);

// The stream of what we send towards Telegram, already past `relay_init` itself.
CtrStream relay_stream_after_init(const Init& relay_init);

struct CryptoCtx {
    CtrStream clt_dec;  // what the client sends
    CtrStream clt_enc;  // what we send to the client
    CtrStream tg_enc;   // what we send towards Telegram
    CtrStream tg_dec;   // what Telegram sends back
};

CryptoCtx build_crypto_ctx(const PrekeyAndIv& client_dec_prekey_iv, ByteView secret,
                           const Init& relay_init);

}  // namespace quillmoor
