#include "footprint.hpp"

#include "eventually.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <spdlog/fmt/fmt.h>

namespace quillmoor::test {

namespace {

std::string proc_path(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::size_t descriptors_of(pid_t pid) {
    std::error_code ignored;
    const std::filesystem::directory_iterator entries(proc_path(pid, "fd"), ignored);
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

long rss_kib_of(pid_t pid) {
    std::ifstream status(proc_path(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("VmRSS:")) continue;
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

std::string summary_line(const RowFigures& f) {
    const std::string detected =
        f.detect_seconds ? fmt::format("{:.2f} s", *f.detect_seconds) : std::string("-");
    return fmt::format("FAULT ROW | {} | {} | detected in {} | fds {} -> {} | RSS {} -> {} KiB",
                       f.row, f.outcome, detected, f.before.descriptors, f.after.descriptors,
                       f.before.rss_kib, f.after.rss_kib);
}

std::optional<double> seconds_until_descriptors_at_most(
    pid_t pid, std::size_t limit, std::chrono::steady_clock::time_point since,
    std::chrono::milliseconds ceiling) {
    const bool freed = eventually([&] { return descriptors_of(pid) <= limit; }, ceiling);
    if (!freed) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace quillmoor::test
