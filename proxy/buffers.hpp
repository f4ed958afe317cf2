// Buffers for data in flight. A session takes one when bytes arrive and gives it
// back once they are passed on, so that an idle session holds none; each thread
// keeps a few given back for the next taker, so busy sessions allocate nothing.
#pragma once

#include "crypto.hpp"

#include <cstddef>
#include <span>

namespace quillmoor {

// The largest read a relay makes.
inline constexpr std::size_t FLIGHT_BUFFER_SIZE = 64 * 1024;
// Room for twice that and the framing around it (TLS records, WebSocket
// headers), so that a buffer in use seldom has to grow.
inline constexpr std::size_t FLIGHT_BUFFER_ROOM = 2 * FLIGHT_BUFFER_SIZE + 4096;

// An empty buffer with room for FLIGHT_BUFFER_ROOM bytes, from this thread's
// spares when it has one.
Bytes take_buffer();
// A buffer of at least `size` bytes to read into. Its bytes are left as the
// last taker left them: only what it never held is zeroed.
Bytes take_buffer_of(std::size_t size);
// Keeps `buffer` as a spare of this thread when it is of the usual room and few
// are kept; frees it otherwise. Leaves `buffer` empty, without storage.
void give_back(Bytes& buffer);

// A buffer of FLIGHT_BUFFER_SIZE bytes taken for one scope.
class LentBuffer {
public:
    LentBuffer() : buffer_(take_buffer_of(FLIGHT_BUFFER_SIZE)) {}
    ~LentBuffer() { give_back(buffer_); }
    LentBuffer(const LentBuffer&) = delete;
    LentBuffer& operator=(const LentBuffer&) = delete;

    std::span<std::uint8_t> span() { return std::span(buffer_).first(FLIGHT_BUFFER_SIZE); }

private:
    Bytes buffer_;
};

}  // namespace quillmoor
