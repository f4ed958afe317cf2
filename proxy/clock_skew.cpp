/*
 * Limits how often a client address is warned about its clock, and words the warning. A set
 * answers whether an address was warned lately, and a queue in order of warning time tells which
 * entry to drop next, so both must change together.
 */
#include "clock_skew.hpp"

namespace quillmoor {

ClockSkewWarnings::ClockSkewWarnings(double interval, std::size_t max_addresses)
    : interval_(interval), max_addresses_(max_addresses) {}

bool ClockSkewWarnings::should_warn(std::string_view address, double now) {
    // With an interval of 60, a warning given at 100 still blocks at 159 and is dropped at 160.
    while (!by_age_.empty() && now - by_age_.front().first >= interval_) {
        warned_.erase(by_age_.front().second);
        by_age_.pop_front();
    }
    std::string key(address);
    if (warned_.contains(key)) return false;

    warned_.insert(key);
    by_age_.emplace_back(now, std::move(key));
    // Each call adds at most one entry, so dropping one restores the limit.
    if (by_age_.size() > max_addresses_) {
        warned_.erase(by_age_.front().second);
        by_age_.pop_front();
    }
    return true;
}

std::string clock_skew_warning(std::string_view label, std::int64_t skew_seconds) {
    // Through unsigned so that the most negative value has a magnitude too.
    const std::uint64_t magnitude = skew_seconds < 0 ? 0 - static_cast<std::uint64_t>(skew_seconds)
                                                     : static_cast<std::uint64_t>(skew_seconds);
    const char* direction = skew_seconds < 0 ? " s behind " : " s ahead of ";
    return "[" + std::string(label) + "] fake TLS: client clock is " + std::to_string(magnitude) +
           direction + "this computer; set the device's clock";
}

}  // namespace quillmoor
