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

// Parts handed out last time are gone; the buffer that held bytes for them
// goes back to the spares now, at the next call.
void MsgSplitter::start_call() {
    parts_.clear();
    give_back(sending_);
}

MsgSplitter::Pieces MsgSplitter::split(std::span<std::uint8_t> chunk, CtrStream& enc) {
    start_call();
    if (chunk.empty()) return {};
    if (disabled_) {
        enc.apply(chunk);
        parts_.push_back({chunk, chunk.size()});
        return parts_;
    }
    find_packets(chunk);
    enc.apply(chunk);
    cut_parts(chunk);
    return parts_;
}

MsgSplitter::Pieces MsgSplitter::flush() {
    start_call();
    if (!held_.empty()) open_frame({}, held_.size());
    return parts_;
}

void MsgSplitter::find_packets(ByteView plain) {
    spans_.clear();
    std::size_t pos = 0;
    while (pos < plain.size()) {
        const std::size_t begin = pos;
        if (remaining_ == 0) {
            pos += read_header(plain.subspan(pos));
            if (disabled_) {
                spans_.push_back({begin, plain.size(), false, 0, true});
                return;
            }
            if (remaining_ == 0) {
                spans_.push_back({begin, pos, false, 0, false});
                return;
            }
        }
        const std::size_t take = std::min(remaining_, plain.size() - pos);
        pos += take;
        remaining_ -= take;
        spans_.push_back({begin, pos, true, remaining_, false});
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

// A packet whose frame has begun goes on in it; another begins its frame
// with what was held of it, unless its start is short and the packet goes on
// in the next chunk: then that start is held.
void MsgSplitter::cut_parts(std::span<std::uint8_t> cipher) {
    for (const Span& span : spans_) {
        const auto bytes = cipher.subspan(span.begin, span.end - span.begin);
        if (span.uncut) {
            // Framing we cannot follow: what is held and the rest leave uncut.
            open_frame(bytes, held_.size() + bytes.size());
        } else if (frame_open_) {
            parts_.push_back({bytes, 0});
        } else if (span.length_known &&
                   (span.left_after == 0 || held_.size() + bytes.size() >= HOLD_LIMIT)) {
            open_frame(bytes, held_.size() + bytes.size() + span.left_after);
            frame_open_ = true;
        } else {
            hold(bytes);
        }
        if (span.length_known && span.left_after == 0) frame_open_ = false;
    }
}

void MsgSplitter::hold(ByteView bytes) {
    // From the spares, so that holding and handing it on costs no allocation.
    if (held_.capacity() == 0) held_ = take_buffer();
    held_.insert(held_.end(), bytes.begin(), bytes.end());
}

void MsgSplitter::open_frame(std::span<std::uint8_t> first, std::size_t length) {
    if (!held_.empty()) {
        sending_.swap(held_);
        parts_.push_back({sending_, length});
        if (!first.empty()) parts_.push_back({first, 0});
    } else if (!first.empty()) {
        parts_.push_back({first, length});
    }
}

}  // namespace quillmoor
