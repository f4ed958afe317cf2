/*
 * Measures what a fault costs a process by comparing fresh /proc samples with the baseline a
 * RowMeter takes when it is built. Baseline and injection time are the state behind both waiting
 * and reporting, so the meter has to exist before the row opens anything that should count as
 * growth. Until inject() is called, times run from construction.
 */
#include "footprint.hpp"

#include "eventually.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <spdlog/fmt/fmt.h>

namespace quillmoor::test {

namespace {

std::string proc_path(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// A directory that can't be opened yields the end iterator, so the count is 0 and nothing is
// thrown.
std::size_t descriptors_of(pid_t pid) {
    std::error_code ignored;
    const std::filesystem::directory_iterator entries(proc_path(pid, "fd"), ignored);
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

long rss_kib_of(pid_t pid) {
    std::ifstream status(proc_path(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("VmRSS:")) continue;
        // Skips the six characters of the label; extraction then passes over the padding and stops
        // before the unit, so "VmRSS:   5120 kB" gives 5120.
        std::istringstream fields(line.substr(6));
        long kib = 0;
        fields >> kib;
        return kib;
    }
    return 0;
}

}  // namespace

Footprint footprint_of(pid_t pid) {
    return {descriptors_of(pid), rss_kib_of(pid)};
}

std::optional<double> RowMeter::seconds_until_freed(std::chrono::milliseconds ceiling,
                                                    std::size_t kept) const {
    // With 12 descriptors at the start and 2 kept by the row, 14 still counts as freed.
    const std::size_t limit = before_.descriptors + kept;
    if (!eventually([&] { return descriptors_of(pid_) <= limit; }, ceiling)) return std::nullopt;
    // Counted from the injection, not from this call, so whatever the row did in between is
    // included.
    return seconds_since_injection();
}

double RowMeter::seconds_since_injection() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - injected_).count();
}

void RowMeter::report(const std::string& row, const std::string& outcome,
                      std::optional<double> detect_seconds) const {
    const Footprint after = footprint_of(pid_);
    const std::string detected =
        detect_seconds ? fmt::format("{:.2f} s", *detect_seconds) : std::string("-");
    std::cout << fmt::format(
                     "FAULT ROW | {} | {} | detected in {} | fds {} -> {} | RSS {} -> {} KiB", row,
                     outcome, detected, before_.descriptors, after.descriptors, before_.rss_kib,
                     after.rss_kib)
              << std::endl;
}

}  // namespace quillmoor::test
