// Buffers for data in flight. A session takes one when bytes arrive and gives it
// back once they are passed on, so that an idle session holds none; each thread
// keeps a few given back for the next taker, so busy sessions allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmoor {

// Leaves new bytes uninitialised: growing a buffer that a read will fill costs
// no zeroing.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using Buffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// The size of a buffer in flight: the largest read a relay makes.
inline constexpr std::size_t FLIGHT_BUFFER_SIZE = 64 * 1024;

// A buffer of FLIGHT_BUFFER_SIZE bytes (their values undefined), from this
// thread's spares when it has one.
Buffer take_buffer();
// Keeps `buffer` as a spare of this thread when it is of the usual size and few
// are kept; frees it otherwise. Leaves `buffer` empty, without storage.
void give_back(Buffer& buffer);

// A buffer taken for one scope.
class LentBuffer {
public:
    LentBuffer() : buffer_(take_buffer()) {}
    ~LentBuffer() { give_back(buffer_); }
    LentBuffer(const LentBuffer&) = delete;
    LentBuffer& operator=(const LentBuffer&) = delete;

    std::span<std::uint8_t> span() { return buffer_; }

private:
    Buffer buffer_;
};

}  // namespace quillmoor
