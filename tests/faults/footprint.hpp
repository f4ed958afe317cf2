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

// One row of the fault suite as a line for a closing note: what happened, how
// long the fault took to be detected (nothing when it was not), and the
// process's footprint before the session and after it.
struct RowFigures {
    std::string row;
    std::string outcome;
    std::optional<double> detect_seconds;
    Footprint before;
    Footprint after;
};

std::string summary_line(const RowFigures& figures);

// Seconds from `since` until `pid` holds no more descriptors than `limit`,
// checked until `ceiling` has passed; nothing if it never does.
std::optional<double> seconds_until_descriptors_at_most(
    pid_t pid, std::size_t limit, std::chrono::steady_clock::time_point since,
    std::chrono::milliseconds ceiling);

}  // namespace quillmoor::test
