/*
 * Recognises repeated handshakes within a bounded memory, pairing a set for lookup with a ring
 * that keeps the order of arrival.
 */
#include "replay_guard.hpp"

#include <algorithm>
#include <cstring>

namespace quillmoor {

ReplayGuard::ReplayGuard(std::size_t capacity) : order_(std::max<std::size_t>(capacity, 1)) {
    known_.reserve(order_.size());
}

std::size_t ReplayGuard::DigestHash::operator()(const Digest& digest) const {
    // The digest is already uniformly random.
    std::size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

bool ReplayGuard::seen_before(ByteView handshake) {
    const Sha256Digest full = sha256(handshake);
    Digest digest;
    std::copy_n(full.begin(), digest.size(), digest.begin());
    if (known_.contains(digest)) return true;
    // When full, the slot at `next_` holds the oldest digest, which must leave the set before it
    // is overwritten: with capacity 3, the fourth new handshake evicts the first.
    if (known_.size() == order_.size()) known_.erase(order_[next_]);
    order_[next_] = digest;
    known_.insert(digest);
    next_ = (next_ + 1) % order_.size();
    return false;
}

}  // namespace quillmoor
