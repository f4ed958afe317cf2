// Cutting the upstream, as it will go to Telegram, into one WebSocket frame
// per MTProto transport packet, so that each message carries whole packets.
#pragma once

#include "crypto.hpp"
#include "handshake.hpp"
#include "ws_frame_part.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmoor {

// Longest packet we wait for. Real packets stay far below it; a header that
// declares more is taken as framing we do not understand rather than as a
// reason to hold back up to 2 GiB.
inline constexpr std::size_t MAX_PACKET_LEN = 16 * 1024 * 1024;

class MsgSplitter {
public:
    // The start of a packet shorter than this is held back rather than begin a
    // frame of its own, so that a frame seldom starts with a few bytes.
    static constexpr std::size_t HOLD_LIMIT = 1024;

    // Parts stay valid until the next split() or flush(); most point into the
    // caller's chunk, only the held-back start of a packet lives here.
    using Pieces = std::span<const FramePart>;

    // `proto_int` is one of the three PROTO_*_INT values; any other protocol is
    // passed through uncut from the start.
    explicit MsgSplitter(std::uint32_t proto_int);

    // Takes the next bytes of the upstream in the clear, encrypts them in place
    // with `enc` (the session's tg_enc) and returns them as frame parts, in
    // stream order (possibly none): each packet is one frame, begun as soon as
    // its length is known and its start is not short, and finished by the
    // parts of later calls. The packet lengths are read before the encryption,
    // so the bytes are deciphered only once.
    Pieces split(std::span<std::uint8_t> chunk, CtrStream& enc);
    // Hands back what is held (at most one part, a frame of its own) and
    // empties the buffers. A frame already begun is the caller's to finish.
    Pieces flush();

private:
    // Where a chunk's bytes of one packet lie, and what of the packet is
    // still due after them.
    struct Span {
        std::size_t begin;
        std::size_t end;
        bool length_known;
        std::size_t left_after;  // of the packet, once its length is known
        bool uncut;              // framing given up: the rest of the chunk
    };

    // Notes where packets lie in a chunk of plaintext; gives up for good at
    // framing it cannot follow.
    void find_packets(ByteView plain);
    // Takes header bytes from `plain` until the packet's length is known; returns
    // how many it took.
    std::size_t read_header(ByteView plain);
    void cut_parts(std::span<std::uint8_t> cipher);
    void hold(ByteView bytes);
    // Begins a frame of `length` bytes with what is held, if anything, and `first`.
    void open_frame(std::span<std::uint8_t> first, std::size_t length);
    void start_call();

    std::uint32_t proto_;
    bool disabled_ = false;
    // The packet being read: its header bytes so far, then the bytes still due.
    std::array<std::uint8_t, 4> header_{};
    std::size_t header_len_ = 0;
    std::size_t remaining_ = 0;
    bool frame_open_ = false;  // the packet's frame has begun

    Bytes held_;     // encrypted start of the packet whose frame has not begun
    Bytes sending_;  // what was held, in this call's first part
    std::vector<Span> spans_;
    std::vector<FramePart> parts_;
};

}  // namespace quillmoor
