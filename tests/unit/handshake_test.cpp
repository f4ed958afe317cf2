// The proxy's session streams against a client and a Telegram side derived
// here from the protocol tables, with libcrypto called directly.
#include "handshake.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace quillmoor {
namespace {

using Block = std::vector<std::uint8_t>;

// An AES-256-CTR key stream written without the proxy's cipher code.
class PeerStream {
public:
    PeerStream(const std::uint8_t* key, const std::uint8_t* iv) : ctx_(EVP_CIPHER_CTX_new()) {
        EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key, iv);
    }
    ~PeerStream() { EVP_CIPHER_CTX_free(ctx_); }
    Block run(const Block& in) {
        Block out(in.size());
        int n = 0;
        EVP_EncryptUpdate(ctx_, out.data(), &n, in.data(), static_cast<int>(in.size()));
        return out;
    }

private:
    EVP_CIPHER_CTX* ctx_;
};

Block sha256_of(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
    Block joined(a, a + an);
    joined.insert(joined.end(), b, b + bn);
    Block digest(32);
    SHA256(joined.data(), joined.size(), digest.data());
    return digest;
}

Block random_block(std::size_t n) {
    Block out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// A Telegram client: its init, and its two streams (send, receive).
struct Client {
    Block init;
    std::unique_ptr<PeerStream> send;
    std::unique_ptr<PeerStream> receive;
};

Client make_client(const Block& secret, const ProtoTag& tag, std::int16_t dc_idx) {
    Client c;
    c.init = random_block(64);
    c.init[0] = 0x01;
    const auto send_key = sha256_of(&c.init[8], 32, secret.data(), secret.size());
    c.send = std::make_unique<PeerStream>(send_key.data(), &c.init[40]);
    Block reversed(c.init.begin() + 8, c.init.begin() + 56);
    std::reverse(reversed.begin(), reversed.end());
    const auto receive_key = sha256_of(reversed.data(), 32, secret.data(), secret.size());
    c.receive = std::make_unique<PeerStream>(receive_key.data(), &reversed[32]);

    Block tail(8);
    std::copy(tag.begin(), tag.end(), tail.begin());
    std::memcpy(&tail[4], &dc_idx, 2);  // little-endian host
    const Block keystream = c.send->run(Block(64, 0));
    for (int i = 0; i < 8; ++i) c.init[56 + i] = tail[i] ^ keystream[56 + i];
    return c;
}

// Telegram's side of a relay init: decodes it and holds its two streams.
struct Telegram {
    std::unique_ptr<PeerStream> receive;
    std::unique_ptr<PeerStream> send;
    Block tail;  // decrypted bytes 56-63
};

Telegram accept_relay_init(const Init& init) {
    Telegram t;
    t.receive = std::make_unique<PeerStream>(&init[8], &init[40]);
    const Block plain = t.receive->run(Block(init.begin(), init.end()));
    t.tail.assign(plain.begin() + 56, plain.end());
    Block reversed(init.begin() + 8, init.begin() + 56);
    std::reverse(reversed.begin(), reversed.end());
    t.send = std::make_unique<PeerStream>(reversed.data(), &reversed[32]);
    return t;
}

const Block SECRET = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct InitCase {
    ProtoTag tag;
    std::int16_t dc_idx;
    int dc;
    bool is_media;
};

class TryHandshake : public testing::TestWithParam<InitCase> {};

TEST_P(TryHandshake, DecodesDcMediaAndTag) {
    const auto& c = GetParam();
    const Client client = make_client(SECRET, c.tag, c.dc_idx);
    const auto result = _try_handshake(client.init, SECRET);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dc, c.dc);
    EXPECT_EQ(result->is_media, c.is_media);
    EXPECT_EQ(result->proto_tag, c.tag);
    EXPECT_TRUE(std::equal(result->prekey_iv.begin(), result->prekey_iv.end(),
                           client.init.begin() + 8));
}

INSTANTIATE_TEST_SUITE_P(Indexes, TryHandshake,
                         testing::Values(InitCase{PROTO_TAG_SECURE, 2, 2, false},
                                         InitCase{PROTO_TAG_SECURE, -2, 2, true},
                                         InitCase{PROTO_TAG_ABRIDGED, 203, 203, false},
                                         InitCase{PROTO_TAG_INTERMEDIATE, -4, 4, true},
                                         InitCase{PROTO_TAG_INTERMEDIATE, 0, 0, false}));

TEST(TryHandshakeRefuses, WrongSecretUnknownTagAndShortInit) {
    Block other = SECRET;
    other[0] ^= 0x80;
    EXPECT_FALSE(_try_handshake(make_client(SECRET, PROTO_TAG_SECURE, 2).init, other));
    EXPECT_FALSE(_try_handshake(make_client(SECRET, {0xAB, 0xAB, 0xAB, 0xAB}, 2).init, SECRET));
    EXPECT_FALSE(_try_handshake(Block(63), SECRET));
}

TEST(RelayInit, NeverStartsWithAReservedBeginning) {
    for (int draw = 0; draw < 20000; ++draw) {
        const Init init = _generate_relay_init(PROTO_TAG_ABRIDGED, 2);
        ASSERT_NE(init[0], 0xEF);
        for (const auto& start : RESERVED_STARTS)
            ASSERT_FALSE(std::equal(start.begin(), start.end(), init.begin()));
        ASSERT_FALSE(init[4] == 0 && init[5] == 0 && init[6] == 0 && init[7] == 0);
    }
}

TEST(RelayInit, TelegramFindsTagAndDcIndex) {
    const Init init = _generate_relay_init(PROTO_TAG_INTERMEDIATE, -203);
    const Telegram tg = accept_relay_init(init);
    EXPECT_EQ(Block(tg.tail.begin(), tg.tail.begin() + 4), Block(4, 0xEE));
    std::int16_t dc_idx = 0;
    std::memcpy(&dc_idx, &tg.tail[4], 2);
    EXPECT_EQ(dc_idx, -203);
}

TEST(CryptoCtx, StreamsMeetTheClientAndTelegramInBothDirections) {
    Client client = make_client(SECRET, PROTO_TAG_SECURE, -2);
    const auto handshake = _try_handshake(client.init, SECRET);
    ASSERT_TRUE(handshake);
    const Init relay_init = _generate_relay_init(handshake->proto_tag, -2);
    CryptoCtx ctx = _build_crypto_ctx(handshake->prekey_iv, SECRET, relay_init);
    Telegram tg = accept_relay_init(relay_init);

    for (std::size_t size : {1u, 15u, 16u, 17u, 1000u}) {
        const Block upstream = random_block(size);
        const Block from_client = client.send->run(upstream);
        const Block plain_up(ctx.clt_dec.update(from_client));
        EXPECT_EQ(plain_up, upstream);
        EXPECT_EQ(tg.receive->run(ctx.tg_enc.update(plain_up)), upstream);

        const Block downstream = random_block(size + 3);
        const Block plain_down(ctx.tg_dec.update(tg.send->run(downstream)));
        EXPECT_EQ(plain_down, downstream);
        EXPECT_EQ(client.receive->run(ctx.clt_enc.update(plain_down)), downstream);
    }
}

}  // namespace
}  // namespace quillmoor
