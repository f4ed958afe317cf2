/*
 * Checks that an init made by one end can be read by the other: the client's, whose keys are
 * hashed with a secret, and the relay's, which uses its bare bytes as keys. The parameterised
 * tests run over transports and positive and negative dc indexes, and read the layout by hand with
 * AesCtr as well as through the decoders, so that maker and decoder cannot merely share a mistake.
 * The remaining tests pin down the refused beginnings and the counter behaviour of AesCtr that the
 * streams depend on.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "obfuscated_init.hpp"

namespace quillmoor::peers {
namespace {

const Bytes init_secret = to_bytes("0123456789abcdef");

struct InitCase {
    Transport transport;
    std::int16_t dc_index;
};
// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// InitCase.
void PrintTo(const InitCase& c, std::ostream* out) {
    *out << name_of(c.transport) << ", dc index " << c.dc_index;
}

class ClientInitTest : public testing::TestWithParam<InitCase> {};

TEST_P(ClientInitTest, DecodesWithTheSecretToItsTagAndDcIndex) {
    const auto [transport, dc_index] = GetParam();
    const MadeInit made = make_client_init(init_secret, tag_of(transport), dc_index);
    const auto decoded = decode_client_init(made.bytes, init_secret);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->tag, tag_of(transport));
    EXPECT_EQ(decoded->dc_index, dc_index);
    EXPECT_TRUE(has_allowed_start(made.bytes));
}

TEST_P(ClientInitTest, DoesNotDecodeWithAnotherSecret) {
    const auto [transport, dc_index] = GetParam();
    const MadeInit made = make_client_init(init_secret, tag_of(transport), dc_index);
    EXPECT_FALSE(decode_client_init(made.bytes, to_bytes("fedcba9876543210")));
}

TEST_P(ClientInitTest, KeysAreTheHashedPrekeyAndTheCounterBlock) {
    const auto [transport, dc_index] = GetParam();
    const MadeInit made = make_client_init(init_secret, tag_of(transport), dc_index);
    const ByteView init = made.bytes;
    // Bytes 8 to 39 are the prekey and 40 to 55 the counter block; hashing the secret in after the
    // prekey is what ties the key to it.
    AesCtr stream(sha256(concat(init.subspan(8, 32), init_secret)), init.subspan(40, 16));
    // The whole init goes through the cipher so that byte 56 meets its own keystream position;
    // only the tail of the result is meaningful.
    const Bytes plain = stream.apply(init);
    EXPECT_TRUE(std::equal(plain.begin() + 56, plain.begin() + 60, tag_of(transport).begin()));
    // Little-endian: -2 is stored as FE FF, read as 65534, and the cast brings back -2.
    EXPECT_EQ(static_cast<std::int16_t>(plain[60] | plain[61] << 8), dc_index);
}

TEST_P(ClientInitTest, StreamsOfBothEndsMeetInBothDirections) {
    const auto [transport, dc_index] = GetParam();
    MadeInit client = make_client_init(init_secret, tag_of(transport), dc_index);
    auto proxy = decode_client_init(client.bytes, init_secret);
    ASSERT_TRUE(proxy);
    const Bytes up = to_bytes("from the client"), down = to_bytes("from the proxy");
    EXPECT_EQ(proxy->streams.forward.apply(client.streams.forward.apply(up)), up);
    EXPECT_EQ(client.streams.backward.apply(proxy->streams.backward.apply(down)), down);
}

TEST_P(ClientInitTest, RelayInitDecodesWithItsBareKeys) {
    const auto [transport, dc_index] = GetParam();
    MadeInit relay = make_relay_init(tag_of(transport), dc_index);
    const ByteView init = relay.bytes;
    AesCtr stream(init.subspan(8, 32), init.subspan(40, 16));
    // Spends the 56 bytes of keystream that belong to the start of the init, so that the tail is
    // decrypted from the right position.
    stream.apply(Bytes(56, 0));
    const Bytes tail = stream.apply(init.subspan(56));
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 4, tag_of(transport).begin()));
    auto gateway = decode_relay_init(relay.bytes);
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->tag, tag_of(transport));
    EXPECT_EQ(gateway->dc_index, dc_index);
    const Bytes down = to_bytes("from the gateway");
    EXPECT_EQ(relay.streams.backward.apply(gateway->streams.backward.apply(down)), down);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientInitTest,
                         testing::Values(InitCase{Transport::abridged, 2},
                                         InitCase{Transport::abridged, -2},
                                         InitCase{Transport::intermediate, 203},
                                         InitCase{Transport::intermediate, -4},
                                         InitCase{Transport::padded_intermediate, 1},
                                         InitCase{Transport::padded_intermediate, -5}),
                         [](const auto& info) {
                             const std::int16_t dc = info.param.dc_index;
                             // Test names may hold only letters, digits and underscores, so the
                             // sign is spelled out: -4 ends in "_media_dc4", 203 in "_dc203".
                             return std::string(name_of(info.param.transport)) +
                                    (dc < 0 ? "_media_dc" : "_dc") +
                                    std::to_string(dc < 0 ? -dc : dc);
                         });

TEST(InitStart, ReservedBeginningsAreRefused) {
    // The last row has a harmless first word but zeros in bytes 4 to 7, which is refused too; a
    // single 1 in byte 7 is enough to allow it below.
    const std::vector<Bytes> refused{
        {0xEF, 1, 2, 3, 4, 5, 6, 7},          {0x16, 0x03, 0x01, 0x02, 1, 1, 1, 1},
        {'G', 'E', 'T', ' ', 1, 1, 1, 1},     {'H', 'E', 'A', 'D', 1, 1, 1, 1},
        {'P', 'O', 'S', 'T', 1, 1, 1, 1},     {0xDD, 0xDD, 0xDD, 0xDD, 1, 1, 1, 1},
        {0xEE, 0xEE, 0xEE, 0xEE, 1, 1, 1, 1}, {1, 2, 3, 4, 0, 0, 0, 0}};
    for (const Bytes& start : refused) EXPECT_FALSE(has_allowed_start(start)) << int(start[0]);
    EXPECT_TRUE(has_allowed_start(Bytes{1, 2, 3, 4, 0, 0, 0, 1}));
}

TEST(AesCtr, CounterBlockOfAllOnesWrapsToZero) {
    const Bytes key(32, 7);
    AesCtr from_top(key, Bytes(16, 0xFF));
    AesCtr from_zero(key, Bytes(16, 0x00));
    const Bytes top = from_top.apply(Bytes(32, 0));
    // Encrypting zeros yields the bare keystream, so the second block after FF..FF must equal the
    // first block from a zero counter.
    EXPECT_EQ(Bytes(top.begin() + 16, top.end()), from_zero.apply(Bytes(16, 0)));
}

TEST(AesCtr, KeepsItsPositionAcrossCalls) {
    const Bytes key(32, 1), counter_block(16, 2), data = random_bytes(100);
    AesCtr whole(key, counter_block), pieces(key, counter_block);
    // 37 = 2 * 16 + 5 stops inside the third block, so its 11 unused keystream bytes have to be
    // kept for the next call.
    const Bytes first = pieces.apply(ByteView(data).first(37));
    EXPECT_EQ(concat(first, pieces.apply(ByteView(data).subspan(37))), whole.apply(data));
}

}  // namespace
}  // namespace quillmoor::peers
