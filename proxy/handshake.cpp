/*
 * Reads a client's 64-byte init, makes a fresh one for the relay side, and derives the four
 * AES-CTR streams that re-encrypt a session between the two. Keys and counter blocks come from
 * bytes 8-55 of an init, taken forwards for one direction and reversed for the other; the client
 * side also hashes its key with the secret. The prekey_iv found by try_handshake and the init from
 * generate_relay_init both feed build_crypto_ctx. A stream keeps its position, so it must be moved
 * past exactly the bytes already spent.
 */
#include "handshake.hpp"

#include <algorithm>
#include <cstring>

namespace quillmoor {

namespace {

// Keyed by the first 32 bytes of `key_and_iv`, counting from the 16 after them.
CtrStream key_iv_stream(ByteView key_and_iv) {
    return CtrStream(AES(key_and_iv.first(KEY_LEN)), CTR(key_and_iv.subspan(KEY_LEN, IV_LEN)));
}

// An init's own stream, from its start: bytes 8-55.
CtrStream init_stream(ByteView init) {
    return key_iv_stream(init.subspan(SKIP_LEN, KEY_LEN + IV_LEN));
}

// Bytes 8-55 in reverse order: the peer's stream for the other direction.
PrekeyAndIv reversed(ByteView prekey_iv) {
    // Reversal crosses the key boundary: the new key is old bytes 47 down to 16, and the new
    // counter block is old bytes 15 down to 0.
    PrekeyAndIv out{};
    std::reverse_copy(prekey_iv.begin(), prekey_iv.end(), out.begin());
    return out;
}

CtrStream client_stream(ByteView prekey_iv, ByteView secret) {
    const auto key = sha256(prekey_iv.first(PREKEY_LEN), secret);
    return CtrStream(AES(key), CTR(prekey_iv.subspan(PREKEY_LEN, IV_LEN)));
}

bool is_reserved_beginning(const Init& init) {
    if (init[0] == RESERVED_FIRST_BYTES) return true;
    for (const auto& start : RESERVED_STARTS)
        if (std::equal(start.begin(), start.end(), init.begin())) return true;
    return std::equal(RESERVED_CONTINUE.begin(), RESERVED_CONTINUE.end(), init.begin() + 4);
}

}  // namespace

std::uint32_t proto_int(const ProtoTag& tag) {
    std::uint32_t value = 0;
    std::memcpy(&value, tag.data(), sizeof value);
    return value;
}

std::optional<ClientHandshake> try_handshake(ByteView handshake, ByteView secret) {
    if (handshake.size() != HANDSHAKE_LEN) return std::nullopt;
    const ByteView prekey_iv = handshake.subspan(SKIP_LEN, PREKEY_LEN + IV_LEN);
    Init plain{};
    // Decrypts from byte 0 although only bytes 56-61 are used, since the keystream has to line up
    // with its position in the init.
    client_stream(prekey_iv, secret).apply(handshake, plain);

    ProtoTag tag{};
    std::copy_n(plain.begin() + PROTO_TAG_POS, tag.size(), tag.begin());
    // The tag doubles as the check of the secret: a wrong one yields noise, which matches one of
    // three tags about 3 times in 2^32.
    if (tag != PROTO_TAG_ABRIDGED && tag != PROTO_TAG_INTERMEDIATE && tag != PROTO_TAG_SECURE)
        return std::nullopt;

    // Little-endian and signed, the sign marking media: bytes FE FF give -2, hence dc 2 with
    // is_media true.
    const auto dc_idx = static_cast<std::int16_t>(plain[DC_IDX_POS] | plain[DC_IDX_POS + 1] << 8);
    ClientHandshake result;
    result.dc = dc_idx < 0 ? -dc_idx : dc_idx;
    result.is_media = dc_idx < 0;
    result.proto_tag = tag;
    std::copy(prekey_iv.begin(), prekey_iv.end(), result.prekey_iv.begin());
    return result;
}

Init generate_relay_init(const ProtoTag& proto_tag, int dc_idx) {
    Init init{};
    do {
        random_fill(init);
    } while (is_reserved_beginning(init));

    Init keystream{};
    // The keystream depends on bytes 8-55, so those must stay as drawn; only bytes 56-63 change
    // below, which also keeps the checked beginning intact.
    init_stream(init).apply(ZERO_64, keystream);

    std::array<std::uint8_t, 8> tail{};
    std::copy(proto_tag.begin(), proto_tag.end(), tail.begin());
    // Inverse of the decoding in try_handshake: -2 becomes 0xFFFE, stored as FE FF.
    const auto idx = static_cast<std::uint16_t>(static_cast<std::int16_t>(dc_idx));
    tail[4] = static_cast<std::uint8_t>(idx & 0xff);
    tail[5] = static_cast<std::uint8_t>(idx >> 8);
    random_fill(std::span(tail).subspan(6));
    for (std::size_t i = 0; i < tail.size(); ++i)
        init[PROTO_TAG_POS + i] = tail[i] ^ keystream[PROTO_TAG_POS + i];
    return init;
}

CtrStream relay_stream_after_init(const Init& relay_init) {
    CtrStream stream = init_stream(relay_init);
    Init discarded{};
    // Encrypting 64 zero bytes only advances the counter; the output is of no use.
    stream.apply(ZERO_64, discarded);
    return stream;
}

CryptoCtx build_crypto_ctx(const PrekeyAndIv& client_dec_prekey_iv, ByteView secret,
                           const Init& relay_init) {
    const PrekeyAndIv client_reversed = reversed(client_dec_prekey_iv);
    const PrekeyAndIv relay_reversed =
        reversed(ByteView(relay_init).subspan(SKIP_LEN, KEY_LEN + IV_LEN));
    CryptoCtx ctx{
        .clt_dec = client_stream(client_dec_prekey_iv, secret),
        .clt_enc = client_stream(client_reversed, secret),
        .tg_enc = relay_stream_after_init(relay_init),
        .tg_dec = key_iv_stream(relay_reversed),
    };
    // Only the two directions that open with an init skip 64 bytes. tg_enc was advanced by
    // relay_stream_after_init, so clt_dec alone is left, while clt_enc and tg_dec start at zero.
    std::array<std::uint8_t, 64> skipped{};
    ctx.clt_dec.apply(ZERO_64, skipped);
    return ctx;
}

}  // namespace quillmoor
