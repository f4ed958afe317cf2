// The proxy's session streams against the test peers' client and Telegram
// side, which derive their keys from the protocol tables on their own.
#include "handshake.hpp"

#include "obfuscated_init.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

namespace quillmoor {
namespace {

namespace peers = quillmoor::peers;
using Block = std::vector<std::uint8_t>;

const Block CLIENT_SECRET = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

peers::MadeInit make_client(const Block& secret, const ProtoTag& tag, std::int16_t dc_idx) {
    return peers::make_client_init(secret, tag, dc_idx);
}

Block random_block(std::size_t n) {
    return peers::random_bytes(n);
}

struct InitCase {
    const char* name;
    ProtoTag tag;
    // The sign carries the media flag and the magnitude the data centre: -4 means dc 4 with
    // is_media set, while 0 stays 0 and isn't media.
    std::int16_t dc_idx;
    int dc;
    bool is_media;
};
void PrintTo(const InitCase& c, std::ostream* out) {
    *out << c.name;
}

class TryHandshake : public testing::TestWithParam<InitCase> {};

TEST_P(TryHandshake, DecodesDcMediaAndTag) {
    const auto& c = GetParam();
    const auto client = make_client(CLIENT_SECRET, c.tag, c.dc_idx);
    const auto result = try_handshake(client.bytes, CLIENT_SECRET);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dc, c.dc);
    EXPECT_EQ(result->is_media, c.is_media);
    EXPECT_EQ(result->proto_tag, c.tag);
    // The prekey and IV are expected as they were sent, starting at byte 8 of the init, because
    // the session keys are derived from them later.
    EXPECT_TRUE(
        std::equal(result->prekey_iv.begin(), result->prekey_iv.end(), client.bytes.begin() + 8));
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, TryHandshake,
    testing::Values(InitCase{"secure_dc2", PROTO_TAG_SECURE, 2, 2, false},
                    InitCase{"secure_media_dc2", PROTO_TAG_SECURE, -2, 2, true},
                    InitCase{"abridged_dc203", PROTO_TAG_ABRIDGED, 203, 203, false},
                    InitCase{"intermediate_media_dc4", PROTO_TAG_INTERMEDIATE, -4, 4, true},
                    InitCase{"intermediate_dc0", PROTO_TAG_INTERMEDIATE, 0, 0, false}),
    [](const testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

// Each refusal has a single cause: one flipped bit in the secret, a tag outside the known ones
// under the right secret, or an init of only 63 bytes.
TEST(TryHandshakeRefuses, WrongSecretUnknownTagAndShortInit) {
    Block other = CLIENT_SECRET;
    other[0] ^= 0x80;
    EXPECT_FALSE(try_handshake(make_client(CLIENT_SECRET, PROTO_TAG_SECURE, 2).bytes, other));
    EXPECT_FALSE(try_handshake(make_client(CLIENT_SECRET, {0xAB, 0xAB, 0xAB, 0xAB}, 2).bytes,
                               CLIENT_SECRET));
    EXPECT_FALSE(try_handshake(Block(63), CLIENT_SECRET));
}

TEST(RelayInit, NeverStartsWithAReservedBeginning) {
    // The init is random, so one draw proves little. With no filtering, a first byte of 0xEF alone
    // would be expected about 78 times in 20000 draws (one in 256).
    for (int draw = 0; draw < 20000; ++draw) {
        const Init init = generate_relay_init(PROTO_TAG_ABRIDGED, 2);
        ASSERT_NE(init[0], 0xEF);
        for (const auto& start : RESERVED_STARTS)
            ASSERT_FALSE(std::equal(start.begin(), start.end(), init.begin()));
        ASSERT_FALSE(init[4] == 0 && init[5] == 0 && init[6] == 0 && init[7] == 0);
    }
}

TEST(RelayInit, TelegramFindsTagAndDcIndex) {
    // -203 checks both the sign and the width of the index, as it doesn't fit in a signed byte.
    const Init init = generate_relay_init(PROTO_TAG_INTERMEDIATE, -203);
    const auto tg = peers::decode_relay_init(init);
    ASSERT_TRUE(tg);
    EXPECT_EQ(tg->tag, PROTO_TAG_INTERMEDIATE);
    EXPECT_EQ(tg->dc_index, -203);
}

TEST(CryptoCtx, StreamsMeetTheClientAndTelegramInBothDirections) {
    auto client = make_client(CLIENT_SECRET, PROTO_TAG_SECURE, -2);
    const auto handshake = try_handshake(client.bytes, CLIENT_SECRET);
    ASSERT_TRUE(handshake);
    const Init relay_init = generate_relay_init(handshake->proto_tag, -2);
    // Ties both legs together: the client's side comes from its prekey, IV and secret, Telegram's
    // from the relay init. The peer below must decode that same init, or its keys won't match.
    CryptoCtx ctx = build_crypto_ctx(handshake->prekey_iv, CLIENT_SECRET, relay_init);
    auto tg = peers::decode_relay_init(relay_init);
    ASSERT_TRUE(tg);

    // The ciphers keep their position between calls, so chunks must pass through each stream once
    // and in order. Sizes around 16 make them start and end inside AES blocks: upstream totals run
    // 1, 16, 32, 49, 1049.
    for (std::size_t size : {1u, 15u, 16u, 17u, 1000u}) {
        const Block upstream = random_block(size);
        // Upstream, the client encrypts, clt_dec recovers the plain bytes, tg_enc encrypts them
        // again and the Telegram peer decrypts. Comparing halfway shows which leg went wrong.
        const Block plain_up(ctx.clt_dec.update(client.streams.forward.apply(upstream)));
        EXPECT_EQ(plain_up, upstream);
        EXPECT_EQ(tg->streams.forward.apply(ctx.tg_enc.update(plain_up)), upstream);

        // The extra 3 bytes keep the two directions at different offsets, so a position shared
        // between them would show up as a mismatch.
        const Block downstream = random_block(size + 3);
        const Block plain_down(ctx.tg_dec.update(tg->streams.backward.apply(downstream)));
        EXPECT_EQ(plain_down, downstream);
        EXPECT_EQ(client.streams.backward.apply(ctx.clt_enc.update(plain_down)), downstream);
    }
}

}  // namespace
}  // namespace quillmoor
