#include "process_table.hpp"

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace quillmoor {

namespace fs = std::filesystem;

namespace {

// Seconds since the epoch at which the system started ("btime" of /proc/stat).
std::optional<double> boot_time() {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
        if (key == "btime") {
            double seconds = 0;
            if (in >> seconds) return seconds;
            return std::nullopt;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

// The command name and the start time in clock ticks after boot from /proc/<pid>/stat.
struct StatLine {
    std::string comm;
    unsigned long long start_ticks;
};

std::optional<StatLine> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name sits in parentheses and may itself hold blanks and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // Fields 3 to 21 precede the start time, field 22.
    for (int skipped = 0; skipped < 19; ++skipped) rest >> field;
    unsigned long long start_ticks = 0;
    if (!(rest >> start_ticks)) return std::nullopt;
    return StatLine{line.substr(open + 1, close - open - 1), start_ticks};
}

std::string executable_name(pid_t pid, const std::string& comm) {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? comm : exe.filename().string();
}

class ProcFsTable final : public ProcessTable {
public:
    std::optional<ProcessInfo> find(pid_t pid) const override {
        if (pid <= 0) return std::nullopt;
        const auto stat = read_stat(pid);
        const auto booted = boot_time();
        if (!stat || !booted) return std::nullopt;
        const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
        return ProcessInfo{*booted + static_cast<double>(stat->start_ticks) / ticks_per_second,
                           executable_name(pid, stat->comm)};
    }
};

}  // namespace

const ProcessTable& system_process_table() {
    static const ProcFsTable table;
    return table;
}

}  // namespace quillmoor
