/*
 * Encodes WebSocket frames and reads them back with parse_frame_header, at the lengths where the
 * header changes size and with headers cut short. Also covers masking, the handshake's accept
 * value and close codes.
 */
#include <gtest/gtest.h>

#include "websocket_frames.hpp"

namespace quillmoor::peers {
namespace {

// A masked header is 2 bytes, plus 0, 2 or 8 for an extended length, plus 4 for the mask: 6, 8 or
// 14. The table sits on both sides of each switch, 125/126 and 65535/65536.
TEST(WebSocketFrames, MaskedHeaderSizesFollowThePayloadLength) {
    const std::vector<std::pair<std::size_t, std::size_t>> table{
        {0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
    for (const auto& [payload_size, header_size] : table) {
        const Bytes frame = encode_frame(Opcode::binary, Bytes(payload_size, 9), random_mask());
        const auto header = parse_frame_header(frame);
        ASSERT_TRUE(header) << payload_size;
        EXPECT_EQ(header->header_size, header_size) << payload_size;
        EXPECT_EQ(header->payload_size, payload_size);
        EXPECT_EQ(frame.size(), header_size + payload_size);
    }
}

TEST(WebSocketFrames, MaskedPayloadUnmasksToTheOriginal) {
    const Bytes payload = to_bytes("hello, gateway");
    // A fixed mask without zero bytes changes every payload byte, so the inequality below cannot
    // fail by chance.
    Bytes frame = encode_frame(Opcode::ping, payload, FrameMask{1, 2, 3, 4});
    const auto header = parse_frame_header(frame);
    ASSERT_TRUE(header && header->mask);
    EXPECT_EQ(header->opcode, Opcode::ping);
    EXPECT_TRUE(header->fin);
    Bytes body(frame.begin() + static_cast<std::ptrdiff_t>(header->header_size), frame.end());
    EXPECT_NE(body, payload);
    // Masking is an XOR, so applying the same mask again restores the text. The 14 bytes also end
    // partway through the four-byte mask.
    apply_mask(body, *header->mask);
    EXPECT_EQ(body, payload);
}

TEST(WebSocketFrames, IncompleteHeadersAreNotParsed) {
    // 300 bytes need an 8-byte header: size 3 cuts the extended length, and 7 lacks just the last
    // mask byte.
    const Bytes frame = encode_frame(Opcode::binary, Bytes(300), random_mask());
    for (std::size_t size : {0, 1, 3, 7})
        EXPECT_FALSE(parse_frame_header(ByteView(frame).first(size))) << size;
}

TEST(WebSocketFrames, AcceptKeyMatchesTheKnownExample) {
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, CloseCodesRoundTrip) {
    // The code takes two bytes, so the single byte below yields no code.
    EXPECT_EQ(close_code(close_payload(4000)), 4000);
    EXPECT_FALSE(close_code(Bytes{0x03}));
}

}  // namespace
}  // namespace quillmoor::peers
