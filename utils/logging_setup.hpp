// The tray's logging: every logger of the process writes to proxy.log in the
// application folder, and in a development run also to standard output.
#pragma once

#include <string>

#include "app_paths.hpp"
#include "log_file.hpp"
#include "logging.hpp"

namespace quillmoor {

inline constexpr const char* TRAY_LOGGER = "quillmoor-tray";

inline spdlog::logger& tray_log() {
    return get_logger(TRAY_LOGGER);
}

inline constexpr const char* LOG_FMT_FILE = "%Y-%m-%d %H:%M:%S  %*  %n  %v";

// Once per process, after the previous proxy.log of `paths` was removed: threshold
// debug when `verbose`, else info. Throws when the log file cannot be opened.
void setup_logging(const AppPaths& paths, bool verbose = false,
                   double log_max_mb = DEFAULT_LOG_MAX_MB);

}  // namespace quillmoor
