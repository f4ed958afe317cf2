// Cutting the upstream, as it will go to Telegram, into one piece per MTProto
// transport packet, so that each WebSocket message carries whole packets.
#pragma once

#include "crypto.hpp"
#include "handshake.hpp"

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
    // Pieces stay valid until the next split() or flush(); most point into the
    // caller's chunk, only a packet begun in an earlier chunk is joined here.
    using Pieces = std::span<const ByteView>;

    // `proto_int` is one of the three PROTO_*_INT values; any other protocol is
    // passed through uncut from the start.
    explicit MsgSplitter(std::uint32_t proto_int);

    // Takes the next bytes of the upstream in the clear, encrypts them in place
    // with `enc` (the session's tg_enc) and returns the encrypted pieces that are
    // complete, in stream order (possibly none). The packet lengths are read
    // before the encryption, so the bytes are deciphered only once.
    Pieces split(std::span<std::uint8_t> chunk, CtrStream& enc);
    // Hands back what is held (at most one piece) and empties the buffers.
    Pieces flush();

private:
    // Notes where packets end in a chunk of plaintext; gives up for good at
    // framing it cannot follow.
    void find_packet_ends(ByteView plain);
    // Takes header bytes from `plain` until the packet's length is known; returns
    // how many it took.
    std::size_t read_header(ByteView plain);
    void cut_pieces(ByteView cipher);
    // The held bytes followed by `tail`, as one piece; nothing is held after.
    ByteView join_held(ByteView tail);
    void start_call();

    std::uint32_t proto_;
    bool disabled_ = false;
    // The packet being read: its header bytes so far, then the bytes still due.
    std::array<std::uint8_t, 4> header_{};
    std::size_t header_len_ = 0;
    std::size_t remaining_ = 0;
    bool gave_up_ = false;  // whether framing was given up in the current chunk

    Bytes held_;                     // encrypted bytes of the packet not yet complete
    Bytes joined_;                   // the last packet that began in an earlier chunk, whole
    std::vector<std::size_t> ends_;  // packet ends within the current chunk
    std::vector<ByteView> pieces_;
};

}  // namespace quillmoor
