// Client init decoding with a fixed secret. The first byte chooses how the
// rest is read: as the init as sent (any length), or, when odd, as an init
// whose last 8 bytes are given in the clear and are encrypted here the way a
// client does, so that the protocol tag and the DC index are the fuzzer's to
// choose and the decoded values can be checked.
#include "fuzz_support.hpp"

#include "handshake.hpp"

using namespace quillmoor;
using quillmoor::fuzz::Input;

namespace {

const std::array<std::uint8_t, 16> SECRET = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// What a client sends for `plain`: bytes 0-55 as they are, 56-63 encrypted
// with the stream keyed by bytes 8-55 and the secret.
Init as_sent(ByteView plain) {
    Init sent{};
    std::copy_n(plain.begin(), HANDSHAKE_LEN, sent.begin());
    const ByteView prekey_iv = plain.subspan(SKIP_LEN, PREKEY_LEN + IV_LEN);
    CtrStream stream(AES(sha256(prekey_iv.first(PREKEY_LEN), SECRET)),
                     CTR(prekey_iv.subspan(PREKEY_LEN, IV_LEN)));
    Init encrypted{};
    stream.apply(plain.first(HANDSHAKE_LEN), encrypted);
    std::copy(encrypted.begin() + PROTO_TAG_POS, encrypted.end(), sent.begin() + PROTO_TAG_POS);
    return sent;
}

bool is_served(const ProtoTag& tag) {
    return tag == PROTO_TAG_ABRIDGED || tag == PROTO_TAG_INTERMEDIATE || tag == PROTO_TAG_SECURE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const bool encrypt_tail = in.byte() & 1;
    const ByteView rest = in.rest();

    std::optional<ClientHandshake> decoded;
    if (encrypt_tail && rest.size() >= HANDSHAKE_LEN) {
        const Init sent = as_sent(rest);
        decoded = try_handshake(sent, SECRET);

        ProtoTag tag{};
        std::copy_n(rest.begin() + PROTO_TAG_POS, tag.size(), tag.begin());
        FUZZ_CHECK(decoded.has_value() == is_served(tag));
        if (decoded) {
            const auto dc_idx =
                static_cast<std::int16_t>(rest[DC_IDX_POS] | rest[DC_IDX_POS + 1] << 8);
            FUZZ_CHECK(decoded->proto_tag == tag);
            FUZZ_CHECK(decoded->is_media == (dc_idx < 0));
            FUZZ_CHECK(decoded->dc == (dc_idx < 0 ? -int{dc_idx} : int{dc_idx}));
            FUZZ_CHECK(std::equal(decoded->prekey_iv.begin(), decoded->prekey_iv.end(),
                                  sent.begin() + SKIP_LEN));
        }
    } else {
        decoded = try_handshake(rest, SECRET);
        FUZZ_CHECK(!decoded || rest.size() == HANDSHAKE_LEN);
    }

    if (decoded) {
        // What a session does next with an accepted init.
        const int dc_idx = decoded->is_media ? -decoded->dc : decoded->dc;
        const Init relay_init = generate_relay_init(decoded->proto_tag, dc_idx);
        CryptoCtx ctx = build_crypto_ctx(decoded->prekey_iv, SECRET, relay_init);
        std::array<std::uint8_t, 16> block{};
        ctx.clt_dec.apply(block);
        ctx.tg_enc.apply(block);
    }
    return 0;
}
