#include "buffers.hpp"

namespace quillmoor {

namespace {

// Enough for every session of a busy engine to have one read in flight in
// each direction at once; beyond that, buffers go back to the allocator.
constexpr std::size_t SPARES_KEPT = 64;

std::vector<Buffer>& spares() {
    thread_local std::vector<Buffer> kept;
    return kept;
}

}  // namespace

Buffer take_buffer() {
    auto& kept = spares();
    if (kept.empty()) return Buffer(FLIGHT_BUFFER_SIZE);
    Buffer buffer = std::move(kept.back());
    kept.pop_back();
    buffer.resize(FLIGHT_BUFFER_SIZE);
    return buffer;
}

void give_back(Buffer& buffer) {
    auto& kept = spares();
    if (buffer.capacity() >= FLIGHT_BUFFER_SIZE &&
        buffer.capacity() <= 2 * FLIGHT_BUFFER_SIZE && kept.size() < SPARES_KEPT)
        kept.push_back(std::move(buffer));
    Buffer().swap(buffer);
}

}  // namespace quillmoor
