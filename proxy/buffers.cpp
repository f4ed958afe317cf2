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

}  // namespace

Bytes take_buffer() {
    auto& kept = spares();
    Bytes buffer;
    if (kept.empty()) {
        buffer.reserve(FLIGHT_BUFFER_ROOM);
        return buffer;
    }
    buffer = std::move(kept.back());
    kept.pop_back();
    buffer.clear();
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
