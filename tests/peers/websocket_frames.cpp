/*
 * Builds and reads WebSocket frames as byte strings. `encode_frame` puts the payload after the
 * output of `encode_frame_header` and masks it in place, and `parse_frame_header` reads such a
 * header back from the front of a buffer. The functions keep no state between calls, so a caller
 * that reads a stream does its own buffering.
 */
#include "websocket_frames.hpp"

namespace quillmoor::peers {

namespace {

constexpr std::uint8_t fin_bit = 0x80;
// Same value as `fin_bit`, but this one belongs to the second byte, above the seven length bits.
constexpr std::uint8_t mask_bit = 0x80;
constexpr std::uint8_t length_16_bit = 126;
constexpr std::uint8_t length_64_bit = 127;

void append_be(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t read_be(ByteView bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

}  // namespace

// A masked binary frame of 300 bytes gets 82 FE 01 2C and then the four mask bytes: FIN with
// opcode 2, the mask bit with 126, and 300 in two bytes.
Bytes encode_frame_header(Opcode opcode, std::uint64_t payload_size,
                          std::optional<FrameMask> mask) {
    Bytes header{static_cast<std::uint8_t>(fin_bit | static_cast<std::uint8_t>(opcode))};
    const std::uint8_t masked = mask ? mask_bit : 0;
    // Lengths up to 125 fit in the byte itself, since 126 and 127 announce a longer field.
    if (payload_size < length_16_bit) {
        header.push_back(masked | static_cast<std::uint8_t>(payload_size));
    } else if (payload_size <= 0xFFFF) {
        header.push_back(masked | length_16_bit);
        append_be(header, payload_size, 2);
    } else {
        header.push_back(masked | length_64_bit);
        append_be(header, payload_size, 8);
    }
    if (mask) header.insert(header.end(), mask->begin(), mask->end());
    return header;
}

Bytes encode_frame(Opcode opcode, ByteView payload, std::optional<FrameMask> mask) {
    Bytes frame = encode_frame_header(opcode, payload.size(), mask);
    const std::size_t payload_start = frame.size();
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (mask) apply_mask(std::span(frame).subspan(payload_start), *mask);
    return frame;
}

FrameMask random_mask() {
    const Bytes drawn = random_bytes(4);
    return {drawn[0], drawn[1], drawn[2], drawn[3]};
}

Bytes without_fin(Bytes frame) {
    frame.at(0) &= static_cast<std::uint8_t>(~fin_bit);
    return frame;
}

std::optional<FrameHeader> parse_frame_header(ByteView bytes) {
    if (bytes.size() < 2) return std::nullopt;
    FrameHeader header;
    header.fin = (bytes[0] & fin_bit) != 0;
    header.reserved_bits = (bytes[0] >> 4) & 0x07;
    header.opcode = static_cast<Opcode>(bytes[0] & 0x0F);
    const bool masked = (bytes[1] & mask_bit) != 0;
    const std::uint8_t indicator = bytes[1] & ~mask_bit;
    const std::size_t length_size = indicator == length_16_bit   ? 2
                                    : indicator == length_64_bit ? 8
                                                                 : 0;
    header.header_size = 2 + length_size + (masked ? 4 : 0);
    // The first two bytes tell how long the header is, so this check comes before the length and
    // key are read. It does not wait for the payload.
    if (bytes.size() < header.header_size) return std::nullopt;
    header.payload_size = length_size == 0 ? indicator : read_be(bytes.subspan(2, length_size));
    if (masked) {
        const ByteView key = bytes.subspan(2 + length_size, 4);
        header.mask = FrameMask{key[0], key[1], key[2], key[3]};
    }
    return header;
}

void apply_mask(std::span<std::uint8_t> payload, FrameMask mask) {
    // The mask index starts at 0 on each call, so a payload masked in pieces needs every piece but
    // the last to be a multiple of four bytes long.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
}

Bytes close_payload(std::uint16_t code) {
    return Bytes{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

std::optional<std::uint16_t> close_code(ByteView payload) {
    if (payload.size() < 2) return std::nullopt;
    // 1000 travels as 03 E8. Anything after the first two bytes is ignored.
    return static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
}

std::string websocket_accept(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // The key is hashed as the text it was sent as, without decoding it first.
    return base64(sha1(concat(to_bytes(key), to_bytes(guid))));
}

}  // namespace quillmoor::peers
