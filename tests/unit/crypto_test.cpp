/*
 * Checks the AES-CTR stream, the size rules of its key and IV holders, the hex helpers and
 * HMAC-SHA256. The stream tests compare streams built from the same key, so they need no stored
 * ciphertext, while the HMAC is held against a known vector. A stream keeps its position between
 * update calls, so the calls made before a comparison matter.
 */
#include "crypto.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace quillmoor {
namespace {

Bytes sequence(std::size_t n) {
    Bytes out(n);
    std::iota(out.begin(), out.end(), std::uint8_t{0});
    return out;
}

TEST(CtrStream, CounterWrapsFromAllFfBlock) {
    const Bytes key(32, 0x11);
    const Bytes all_ff(16, 0xff);
    const Bytes zero_iv(16, 0x00);
    auto wrapping = CtrStream(AES(key), CTR(all_ff));
    auto from_zero = CtrStream(AES(key), CTR(zero_iv));
    // XOR with zeros leaves the key stream itself as the output.
    const Bytes zeros(16, 0);

    wrapping.update(zeros);  // the all-FF block itself
    // Adding one to the all-FF counter carries through all 16 bytes to zero, so the second block
    // here equals the first block of the other stream.
    EXPECT_EQ(wrapping.update(zeros), from_zero.update(zeros));
}

TEST(CtrStream, PositionCarriesAcrossCallsOfAnySize) {
    const Bytes data = sequence(200);
    const Bytes key(32, 0x42), iv(16, 0x07);
    const Bytes whole = CtrStream(AES(key), CTR(iv)).update(data);

    auto stream = CtrStream(AES(key), CTR(iv));
    Bytes pieces;
    // The steps are 1, 3, 7, 15, 31 and 63, then the 80 bytes left. Each piece after the first
    // begins inside a 16-byte block, where a lost position would show.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 2 + 1) {
        const auto part =
            stream.update(ByteView(data).subspan(at, std::min(step, data.size() - at)));
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pieces, whole);
}

TEST(CtrStream, ZeroLengthUpdateDoesNotMoveTheStream) {
    const Bytes key(16, 1), iv(16, 2), data = sequence(32);
    auto a = CtrStream(AES(key), CTR(iv));
    auto b = CtrStream(AES(key), CTR(iv));
    EXPECT_TRUE(a.update({}).empty());
    // Only one stream had the empty call; equal output shows that it used up no key stream.
    EXPECT_EQ(a.update(data), b.update(data));
}

TEST(CtrStream, SecondStreamUndoesTheFirstForEveryKeySize) {
    const Bytes data = sequence(100), iv(16, 9);
    for (std::size_t key_size : {16u, 24u, 32u}) {
        const AES key(Bytes(key_size, 3));
        const Bytes sealed = CtrStream(key, CTR(iv)).update(data);
        EXPECT_NE(sealed, data);
        // CTR is an XOR with the key stream, so a new stream from the same start decrypts.
        EXPECT_EQ(CtrStream(key, CTR(iv)).update(sealed), data) << key_size;
    }
}

TEST(CipherHolders, RejectWrongSizes) {
    EXPECT_THROW(AES(Bytes(15)), std::invalid_argument);
    EXPECT_THROW(AES(Bytes(33)), std::invalid_argument);
    EXPECT_THROW(CTR(Bytes(15)), std::invalid_argument);
    EXPECT_THROW(
        {
            try {
                AES(Bytes(20));
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "AES key must be 16/24/32 bytes");
                // Thrown on so that the outer EXPECT_THROW still sees it after the message was
                // checked.
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_THROW(
        {
            try {
                CTR(Bytes(8));
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "CTR IV must be 16 bytes");
                throw;
            }
        },
        std::invalid_argument);
}

TEST(Hex, RoundTripAndRejects) {
    EXPECT_EQ(to_hex(from_hex("00ffAB")), "00ffab");
    // An odd number of digits fails, and so do two characters that are not hex digits.
    EXPECT_THROW(from_hex("abc"), std::invalid_argument);
    EXPECT_THROW(from_hex("zz"), std::invalid_argument);
}

TEST(Hmac, KnownVector) {
    // RFC 4231 test case 2.
    const auto mac = hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"));
    EXPECT_EQ(to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace quillmoor
