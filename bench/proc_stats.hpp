// What the kernel tells about a process through /proc, and this process's
// own descriptor limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quillmoor::bench {

struct CpuTimes {
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
};
// Of every thread of `pid`, from /proc/<pid>/stat.
CpuTimes cpu_times(pid_t pid);
// User plus system time.
double cpu_seconds(pid_t pid);
// The time the live threads of `pid` have spent on a CPU, in nanoseconds from
// the scheduler: finer than cpu_times(), which counts in clock ticks.
double run_seconds(pid_t pid);
// VmRSS of /proc/<pid>/status.
std::uint64_t resident_bytes(pid_t pid);
// Entries of /proc/<pid>/fd.
std::size_t descriptor_count(pid_t pid);
struct Sample {
    std::uint64_t rss = 0;
    std::size_t descriptors = 0;
};
// Resident memory and descriptors of `pid` now.
Sample sample(pid_t pid);
// The calling thread's CPU time.
double thread_cpu_seconds();
// The first three fields of /proc/loadavg.
std::string load_average();

struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};
// Raises the soft RLIMIT_NOFILE to the hard one; children inherit it.
DescriptorLimit raise_descriptor_limit();

}  // namespace quillmoor::bench
