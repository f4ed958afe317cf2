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
PacketLen _next_abridged_len(ByteView plain) {
    const std::uint8_t first = plain[0];
    if (first != 0x7F && first != 0xFF)
        return packet_len(1, (first & ABRIDGED_LEN_MASK) * ABRIDGED_WORD, plain.size());
    if (plain.size() < LONG_HEADER_LEN) return std::nullopt;
    return packet_len(LONG_HEADER_LEN, le24(plain.subspan(1)) * ABRIDGED_WORD, plain.size());
}

PacketLen _next_intermediate_len(ByteView plain) {
    if (plain.size() < LONG_HEADER_LEN) return std::nullopt;
    return packet_len(LONG_HEADER_LEN, le32(plain) & INTERMEDIATE_LEN_MASK, plain.size());
}

PacketLen _next_packet_len(std::uint32_t proto, ByteView plain) {
    return proto == PROTO_ABRIDGED_INT ? _next_abridged_len(plain) : _next_intermediate_len(plain);
}

CtrStream relay_stream_after_init(const Init& relay_init) {
    const ByteView init = relay_init;
    CtrStream stream(AES(init.subspan(SKIP_LEN, KEY_LEN)),
                     CTR(init.subspan(SKIP_LEN + KEY_LEN, IV_LEN)));
    Init discarded{};
    stream.apply(ZERO_64, discarded);
    return stream;
}

}  // namespace

MsgSplitter::MsgSplitter(const Init& relay_init, std::uint32_t proto_int)
    : _dec(relay_stream_after_init(relay_init)),
      _proto(proto_int),
      _disabled(!is_framed(proto_int)) {}

MsgSplitter::Pieces MsgSplitter::split(ByteView chunk) {
    _drop_consumed();
    if (chunk.empty()) return {};
    if (_disabled) {
        _pieces.push_back(chunk);
        return _pieces;
    }
    _append(chunk);
    _cut_packets();
    return _pieces;
}

MsgSplitter::Pieces MsgSplitter::flush() {
    _drop_consumed();
    if (!_cipher_buf.empty()) _pieces.push_back(_cipher_buf);
    _consumed = _cipher_buf.size();
    return _pieces;
}

// Pieces handed out last time point into the buffers, so they are trimmed
// only on the next call, and only the held-back tail moves.
void MsgSplitter::_drop_consumed() {
    const auto consumed = static_cast<std::ptrdiff_t>(_consumed);
    _cipher_buf.erase(_cipher_buf.begin(), _cipher_buf.begin() + consumed);
    _plain_buf.erase(_plain_buf.begin(), _plain_buf.begin() + consumed);
    _consumed = 0;
    _pieces.clear();
}

void MsgSplitter::_append(ByteView chunk) {
    _cipher_buf.insert(_cipher_buf.end(), chunk.begin(), chunk.end());
    const std::size_t start = _plain_buf.size();
    _plain_buf.resize(start + chunk.size());
    _dec.apply(chunk, std::span(_plain_buf).subspan(start));
}

void MsgSplitter::_cut_packets() {
    const ByteView cipher = _cipher_buf;
    std::size_t offset = 0;
    while (offset < cipher.size()) {
        const PacketLen len = _next_packet_len(_proto, ByteView(_plain_buf).subspan(offset));
        if (!len) break;
        if (*len == CANNOT_FRAME) _disabled = true;
        const std::size_t take = _disabled ? cipher.size() - offset : *len;
        _pieces.push_back(cipher.subspan(offset, take));
        offset += take;
    }
    _consumed = offset;
}

}  // namespace quillmoor
