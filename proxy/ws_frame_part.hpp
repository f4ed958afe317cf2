// The upstream on its way into WebSocket frames, a frame begun as soon as the
// length of the packet it carries is known and finished by later parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmoor {

struct FramePart {
    // The caller's bytes, masked in place as they are sent.
    std::span<std::uint8_t> bytes;
    // The whole payload length of the frame this part begins; 0 when the part
    // carries on the frame already begun.
    std::size_t opens = 0;
};

}  // namespace quillmoor
