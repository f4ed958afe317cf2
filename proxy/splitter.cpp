#include "splitter.hpp"

#include <optional>

namespace quillmoor {

namespace {

// A packet length; CANNOT_FRAME; or nothing while more bytes are needed.
using PacketLen = std::optional<std::size_t>;
constexpr std::size_t CANNOT_FRAME = 0;

// The quick-acknowledgement flag rides in the top bit of a length.
constexpr std::uint8_t ABRIDGED_LEN_MASK = 0x7F;
constexpr std::uint32_t INTERMEDIATE_LEN_MASK = 0x7FFFFFFF;
constexpr std::size_t ABRIDGED_WORD = 4;
constexpr std::size_t LONG_HEADER_LEN = 4;

bool is_framed(std::uint32_t proto) {
    return proto == PROTO_ABRIDGED_INT || proto == PROTO_INTERMEDIATE_INT ||
           proto == PROTO_PADDED_INTERMEDIATE_INT;
}

std::uint32_t le24(ByteView p) {
    return p[0] | p[1] << 8 | p[2] << 16;
}

std::uint32_t le32(ByteView p) {
    return le24(p) | std::uint32_t{p[3]} << 24;
}

PacketLen packet_len(std::size_t header, std::size_t payload, std::size_t avail) {
    if (payload == 0 || header + payload > MAX_PACKET_LEN) return CANNOT_FRAME;
    if (avail < header + payload) return std::nullopt;
    return header + payload;
}

// Each takes the decrypted bytes from a packet start to the end of what is
// buffered, never empty.
PacketLen next_abridged_len(ByteView plain) {
    const std::uint8_t first = plain[0];
    if (first != 0x7F && first != 0xFF)
        return packet_len(1, (first & ABRIDGED_LEN_MASK) * ABRIDGED_WORD, plain.size());
    if (plain.size() < LONG_HEADER_LEN) return std::nullopt;
    return packet_len(LONG_HEADER_LEN, le24(plain.subspan(1)) * ABRIDGED_WORD, plain.size());
}

PacketLen next_intermediate_len(ByteView plain) {
    if (plain.size() < LONG_HEADER_LEN) return std::nullopt;
    return packet_len(LONG_HEADER_LEN, le32(plain) & INTERMEDIATE_LEN_MASK, plain.size());
}

PacketLen next_packet_len(std::uint32_t proto, ByteView plain) {
    return proto == PROTO_ABRIDGED_INT ? next_abridged_len(plain) : next_intermediate_len(plain);
}

}  // namespace

MsgSplitter::MsgSplitter(const Init& relay_init, std::uint32_t proto_int)
    : dec_(relay_stream_after_init(relay_init)),
      proto_(proto_int),
      disabled_(!is_framed(proto_int)) {}

MsgSplitter::Pieces MsgSplitter::split(ByteView chunk) {
    drop_consumed();
    if (chunk.empty()) return {};
    if (disabled_) {
        pieces_.push_back(chunk);
        return pieces_;
    }
    append(chunk);
    cut_packets();
    return pieces_;
}

MsgSplitter::Pieces MsgSplitter::flush() {
    drop_consumed();
    if (!cipher_buf_.empty()) pieces_.push_back(cipher_buf_);
    consumed_ = cipher_buf_.size();
    return pieces_;
}

// Pieces handed out last time point into the buffers, so they are trimmed
// only on the next call, and only the held-back tail moves.
void MsgSplitter::drop_consumed() {
    const auto consumed = static_cast<std::ptrdiff_t>(consumed_);
    cipher_buf_.erase(cipher_buf_.begin(), cipher_buf_.begin() + consumed);
    plain_buf_.erase(plain_buf_.begin(), plain_buf_.begin() + consumed);
    consumed_ = 0;
    pieces_.clear();
}

void MsgSplitter::append(ByteView chunk) {
    cipher_buf_.insert(cipher_buf_.end(), chunk.begin(), chunk.end());
    const std::size_t start = plain_buf_.size();
    plain_buf_.resize(start + chunk.size());
    dec_.apply(chunk, std::span(plain_buf_).subspan(start));
}

void MsgSplitter::cut_packets() {
    const ByteView cipher = cipher_buf_;
    std::size_t offset = 0;
    while (offset < cipher.size()) {
        const PacketLen len = next_packet_len(proto_, ByteView(plain_buf_).subspan(offset));
        if (!len) break;
        if (*len == CANNOT_FRAME) disabled_ = true;
        const std::size_t take = disabled_ ? cipher.size() - offset : *len;
        pieces_.push_back(cipher.subspan(offset, take));
        offset += take;
    }
    consumed_ = offset;
}

}  // namespace quillmoor
