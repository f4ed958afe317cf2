/*
 * Turns the kernel's text under /proc into figures on a process's CPU time, memory and
 * descriptors, and asks the system directly for the calling thread's CPU time and the descriptor
 * limit. Nothing is kept between calls, so the cost of a span of work is the difference of two
 * readings. A file that read_file() cannot open makes the reading throw.
 */
#include "proc_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quillmoor::bench {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

CpuTimes cpu_times(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces and parentheses; the fields follow its last ')'.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    // From the state (field 3): utime is field 14, stime field 15.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // The list starts at field 3, so field 14 sits at index 14 - 3 = 11; at() throws when the line
    // is too short. With 100 ticks a second, a utime of 250 becomes 2.5 s.
    return {std::stod(values.at(11)) / tick, std::stod(values.at(12)) / tick};
}

double cpu_seconds(pid_t pid) {
    return cpu_times(pid).total();
}

double run_seconds(pid_t pid) {
    std::uint64_t nanoseconds = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        // A thread may end between the listing and this open; the read then fails and the thread
        // adds nothing instead of ending the measurement.
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        if (schedstat >> on_cpu) nanoseconds += on_cpu;
    }
    return static_cast<double>(nanoseconds) / 1e9;
}

std::uint64_t resident_bytes(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    // The kernel gives the value in units of 1024 bytes, and stoull skips the blanks before it and
    // stops at the unit: "VmRSS: 2048 kB" becomes 2097152.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

std::size_t descriptor_count(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

Sample sample(pid_t pid) {
    return {resident_bytes(pid), descriptor_count(pid)};
}

double thread_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string load_average() {
    std::istringstream fields(read_file("/proc/loadavg"));
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

DescriptorLimit raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read again so that the result is the limit in force, also when setrlimit refused the
        // change.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return {limit.rlim_cur, limit.rlim_max};
}

}  // namespace quillmoor::bench
