// What a process holds, read from /proc: its open descriptors and resident memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quillmoor::test {

struct Footprint {
    std::size_t descriptors = 0;
    long rss_kib = 0;
};

Footprint footprint_of(pid_t pid);

// One row of the fault suite on one process: its footprint when the row
// starts, the moment the fault is injected, and a summary line for a closing
// note.
class RowMeter {
public:
    explicit RowMeter(pid_t pid) : pid_(pid), before_(footprint_of(pid)) {}

    void inject() { injected_ = std::chrono::steady_clock::now(); }
    double seconds_since_injection() const;
    // Seconds from the fault until the process holds no more descriptors than
    // when the row started, besides `kept` that the row itself holds on to;
    // nothing when it still holds more at `ceiling`.
    std::optional<double> seconds_until_freed(std::chrono::milliseconds ceiling,
                                              std::size_t kept = 0) const;
    // Prints what happened, the time to detect (when there was one) and the
    // footprint before and now.
    void report(const std::string& row, const std::string& outcome,
                std::optional<double> detect_seconds) const;

private:
    pid_t pid_;
    Footprint before_;
    std::chrono::steady_clock::time_point injected_ = std::chrono::steady_clock::now();
};

}  // namespace quillmoor::test
