// Cutting the upstream, as it will go to Telegram, into one piece per MTProto
// transport packet, so that each WebSocket message carries whole packets.
#pragma once

#include "crypto.hpp"
#include "handshake.hpp"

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
    // Pieces stay valid until the next split() or flush(); a piece that passes
    // through uncut points into the caller's chunk.
    using Pieces = std::span<const ByteView>;

    // `relay_init` gives the key stream of the session's `tg_enc`; `proto_int`
    // is one of the three PROTO_*_INT values. Any other protocol is passed
    // through uncut from the start.
    MsgSplitter(const Init& relay_init, std::uint32_t proto_int);

    // Takes the next encrypted bytes of the upstream; returns the pieces that
    // are complete, in stream order (possibly none). Bytes are never changed.
    Pieces split(ByteView chunk);
    // Hands back what is held (at most one piece) and empties the buffers.
    Pieces flush();

private:
    void drop_consumed();
    void append(ByteView chunk);
    void cut_packets();

    CtrStream dec_;
    std::uint32_t proto_;
    Bytes cipher_buf_;
    Bytes plain_buf_;           // cipher_buf_ decrypted, byte for byte
    std::size_t consumed_ = 0;  // bytes of both buffers already handed out
    std::vector<ByteView> pieces_;
    bool disabled_ = false;
};

}  // namespace quillmoor
