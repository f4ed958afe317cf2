// Asio buffers over std::span (this Asio predates span support).
#pragma once

#include <cstdint>
#include <span>

#include <asio/buffer.hpp>

namespace quillmoor {

inline asio::mutable_buffer span_buffer(std::span<std::uint8_t> s) {
    return asio::buffer(s.data(), s.size());
}
inline asio::const_buffer span_buffer(std::span<const std::uint8_t> s) {
    return asio::buffer(s.data(), s.size());
}

}  // namespace quillmoor
