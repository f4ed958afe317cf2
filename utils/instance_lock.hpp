// The single-instance lock: a file "<pid>.lock" in the application folder
// holding {"create_time": <start time>} of the process that runs the tray.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "app_paths.hpp"
#include "process_table.hpp"

namespace quillmoor {

// This process's hold on the lock of one application folder. Destroying it deletes
// the lock file and never fails; a lock moved from deletes nothing.
class InstanceLock {
public:
    // The lock, or nothing when another live instance holds it. Throws when the
    // application folder cannot be created.
    static std::optional<InstanceLock> acquire(
        const AppPaths& paths, const ProcessTable& processes = system_process_table(),
        bool packaged = IS_FROZEN);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // The lock file this process wrote (it may be missing where it could not be created).
    const std::filesystem::path& path() const { return file_; }

private:
    explicit InstanceLock(std::filesystem::path file) : file_(std::move(file)) {}
    void delete_file() noexcept;

    std::filesystem::path file_;  // empty once moved from
};

// Whether lock metadata `meta` describes the live `process` as a running instance.
bool same_process(const nlohmann::json& meta, const ProcessInfo& process,
                  bool packaged = IS_FROZEN);

}  // namespace quillmoor
