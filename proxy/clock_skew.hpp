// Telling the user that a fake-TLS client's clock is off: how often, and in
// what words. A wrong device clock is the usual reason fake TLS fails, and
// the client itself only sees a connection to the masking site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace quillmoor {

inline constexpr double CLOCK_SKEW_WARN_INTERVAL = 60.0;  // seconds
inline constexpr std::size_t CLOCK_SKEW_MAX_ADDRESSES = 4096;

// Which clients to warn about now. Not thread-safe: it belongs to one event
// loop. `now` is monotonic seconds and must not go backwards.
class ClockSkewWarnings {
public:
    explicit ClockSkewWarnings(double interval = CLOCK_SKEW_WARN_INTERVAL,
                               std::size_t max_addresses = CLOCK_SKEW_MAX_ADDRESSES);

    // True when `address` (without the port) has had no warning in the last
    // interval; a true answer counts as the warning given. Past max_addresses
    // the oldest address is forgotten, so it may be warned about early.
    bool should_warn(std::string_view address, double now);

    // The addresses remembered.
    std::size_t size() const { return warned_.size(); }

private:
    double interval_;
    std::size_t max_addresses_;
    std::unordered_set<std::string> warned_;
    // One entry per address in warned_, oldest warning first.
    std::deque<std::pair<double, std::string>> by_age_;
};

// "[label] fake TLS: client clock is 437 s behind this computer; set the
// device's clock", or "ahead of"; `skew_seconds` is the client's clock minus ours.
std::string clock_skew_warning(std::string_view label, std::int64_t skew_seconds);

}  // namespace quillmoor
