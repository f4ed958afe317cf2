// Handshakes seen before. An active probe replays a captured ClientHello or init
// to learn whether a proxy answers it; a real client never sends one twice.
#pragma once

#include "crypto.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace quillmoor {

class ReplayGuard {
public:
    // About 64 bytes each: the default holds the last 65,536 handshakes in about 4 MiB.
    static constexpr std::size_t DEFAULT_CAPACITY = 65536;

    explicit ReplayGuard(std::size_t capacity = DEFAULT_CAPACITY);

    // True when `handshake` was seen before; remembers it otherwise, forgetting the
    // oldest once full.
    bool seen_before(ByteView handshake);
    std::size_t size() const { return known_.size(); }
    std::size_t capacity() const { return order_.size(); }

private:
    using Digest = std::array<std::uint8_t, 16>;
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const;
    };

    std::unordered_set<Digest, DigestHash> known_;
    std::vector<Digest> order_;  // a ring, oldest at `next_` once full
    std::size_t next_ = 0;
};

}  // namespace quillmoor
