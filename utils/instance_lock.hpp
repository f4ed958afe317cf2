// The single-instance lock: a file "<pid>.lock" in the application folder
// holding {"create_time": <start time>} of the process that runs the tray.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app_paths.hpp"
#include "process_table.hpp"

namespace quillmoor {

// True when this process now holds the lock, false when another live instance does.
// Throws when the application folder cannot be created.
bool acquire_lock(const ProcessTable& processes = system_process_table(),
                  bool packaged = IS_FROZEN);
// Deletes this process's lock file; never fails, a second call does nothing.
void release_lock();
// The lock file this process wrote, if any.
std::optional<std::filesystem::path> lock_file_path();

// Whether lock metadata `meta` describes the live `process` as a running instance.
bool same_process(const nlohmann::json& meta, const ProcessInfo& process,
                  bool packaged = IS_FROZEN);

}  // namespace quillmoor
