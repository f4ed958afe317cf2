#include "buffers.hpp"

#include <vector>

namespace quillmoor {

namespace {

// Enough for every session of a busy engine to have one read in flight in
// each direction at once; beyond that, buffers go back to the allocator.
constexpr std::size_t SPARES_KEPT = 64;

std::vector<Bytes>& spares() {
    thread_local std::vector<Bytes> kept;
    return kept;
}

// A spare as it was given back, or a new empty buffer.
Bytes take_spare() {
    auto& kept = spares();
    Bytes buffer;
    if (kept.empty()) {
        buffer.reserve(FLIGHT_BUFFER_ROOM);
        return buffer;
    }
    buffer = std::move(kept.back());
    kept.pop_back();
    return buffer;
}

}  // namespace

Bytes take_buffer() {
    Bytes buffer = take_spare();
    buffer.clear();
    return buffer;
}

Bytes take_buffer_of(std::size_t size) {
    Bytes buffer = take_spare();
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

void give_back(Bytes& buffer) {
    auto& kept = spares();
    if (buffer.capacity() >= FLIGHT_BUFFER_ROOM && buffer.capacity() <= 2 * FLIGHT_BUFFER_ROOM &&
        kept.size() < SPARES_KEPT)
        kept.push_back(std::move(buffer));
    Bytes().swap(buffer);
}

}  // namespace quillmoor
