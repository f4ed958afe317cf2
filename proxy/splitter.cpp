#include "splitter.hpp"

#include "buffers.hpp"

#include <algorithm>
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

PacketLen checked_len(std::size_t header, std::size_t payload) {
    if (payload == 0 || header + payload > MAX_PACKET_LEN) return CANNOT_FRAME;
    return header + payload;
}

// The whole length of the packet that starts with `header` (its first bytes, never
// none): nothing while more header bytes are needed.
PacketLen packet_len(std::uint32_t proto, ByteView header) {
    if (proto == PROTO_ABRIDGED_INT) {
        const std::uint8_t first = header[0];
        if (first != 0x7F && first != 0xFF)
            return checked_len(1, (first & ABRIDGED_LEN_MASK) * ABRIDGED_WORD);
        if (header.size() < LONG_HEADER_LEN) return std::nullopt;
        return checked_len(LONG_HEADER_LEN, le24(header.subspan(1)) * ABRIDGED_WORD);
    }
    if (header.size() < LONG_HEADER_LEN) return std::nullopt;
    return checked_len(LONG_HEADER_LEN, le32(header) & INTERMEDIATE_LEN_MASK);
}

}  // namespace

MsgSplitter::MsgSplitter(std::uint32_t proto_int)
    : proto_(proto_int), disabled_(!is_framed(proto_int)) {}

// Pieces handed out last time are gone; a joined packet's storage goes with
// them, so that an idle session holds none.
void MsgSplitter::start_call() {
    pieces_.clear();
    give_back(joined_);
}

MsgSplitter::Pieces MsgSplitter::split(std::span<std::uint8_t> chunk, CtrStream& enc) {
    start_call();
    if (chunk.empty()) return {};
    if (disabled_) {
        enc.apply(chunk);
        pieces_.push_back(chunk);
        return pieces_;
    }
    find_packet_ends(chunk);
    enc.apply(chunk);
    cut_pieces(chunk);
    return pieces_;
}

MsgSplitter::Pieces MsgSplitter::flush() {
    start_call();
    if (!held_.empty()) pieces_.push_back(join_held({}));
    return pieces_;
}

void MsgSplitter::find_packet_ends(ByteView plain) {
    ends_.clear();
    gave_up_ = false;
    std::size_t pos = 0;
    while (pos < plain.size()) {
        if (remaining_ == 0) {
            pos += read_header(plain.subspan(pos));
            if (disabled_) {
                gave_up_ = true;
                return;
            }
            continue;
        }
        const std::size_t take = std::min(remaining_, plain.size() - pos);
        pos += take;
        remaining_ -= take;
        if (remaining_ == 0) ends_.push_back(pos);
    }
}

std::size_t MsgSplitter::read_header(ByteView plain) {
    std::size_t taken = 0;
    while (taken < plain.size()) {
        header_[header_len_++] = plain[taken++];
        const PacketLen len = packet_len(proto_, ByteView(header_).first(header_len_));
        if (!len) continue;
        if (*len == CANNOT_FRAME)
            disabled_ = true;
        else
            remaining_ = *len - header_len_;
        header_len_ = 0;
        break;
    }
    return taken;
}

// A packet begun in an earlier chunk is joined to its held bytes; the others
// are cut straight out of the chunk, and its unfinished tail is held.
void MsgSplitter::cut_pieces(ByteView cipher) {
    std::size_t start = 0;
    for (const std::size_t end : ends_) {
        pieces_.push_back(held_.empty() ? cipher.subspan(start, end - start)
                                        : join_held(cipher.subspan(start, end - start)));
        start = end;
    }
    const ByteView rest = cipher.subspan(start);
    if (!gave_up_) {
        // From the spares, so that joining it later and giving it back costs no allocation.
        if (held_.capacity() == 0 && !rest.empty()) held_ = take_buffer();
        held_.insert(held_.end(), rest.begin(), rest.end());
    } else if (!held_.empty()) {
        // Framing we cannot follow: what is held and the rest leave uncut.
        pieces_.push_back(join_held(rest));
    } else if (!rest.empty()) {
        pieces_.push_back(rest);
    }
}

ByteView MsgSplitter::join_held(ByteView tail) {
    joined_.swap(held_);
    joined_.insert(joined_.end(), tail.begin(), tail.end());
    return joined_;
}

}  // namespace quillmoor
