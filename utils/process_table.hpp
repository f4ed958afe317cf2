// What the single-instance lock needs to know about running processes, behind
// a small interface so that tests can stand in for the system's process table.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

namespace quillmoor {

struct ProcessInfo {
    double create_time;  // seconds since the Unix epoch
    std::string name;    // the executable's file name
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // The live process with this id; nothing when there is none or it cannot be read.
    virtual std::optional<ProcessInfo> find(pid_t pid) const = 0;
};

// The system's process table, read from /proc.
const ProcessTable& system_process_table();

}  // namespace quillmoor
