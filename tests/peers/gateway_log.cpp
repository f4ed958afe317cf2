/*
 * Keeps one entry per connection behind a mutex and wakes waiting tests after each change. The
 * index from open names the entry in later updates and stays valid, since entries are never
 * removed.
 */
#include "gateway_log.hpp"

namespace quillmoor::peers {

std::size_t GatewayLog::open(std::string local_address) {
    std::lock_guard lock(mutex_);
    connections_.emplace_back().local_address = std::move(local_address);
    changed_.notify_all();
    return connections_.size() - 1;
}

void GatewayLog::update(std::size_t index, const std::function<void(GatewayConnection&)>& change) {
    std::lock_guard lock(mutex_);
    // Runs with the mutex held, so the callback must not call back into this log.
    change(connections_.at(index));
    changed_.notify_all();
}

std::vector<GatewayConnection> GatewayLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool GatewayLog::wait_until(const ConnectionsCondition& condition, milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(connections_); });
}

}  // namespace quillmoor::peers
