// The tray's logging: every logger of the process writes to proxy.log in the
// application folder, and in a development run also to standard output.
#pragma once

#include <string>

#include "app_paths.hpp"
#include "log_file.hpp"

namespace quillmoor {

inline constexpr const char* TRAY_LOGGER = "quillmoor-tray";

inline constexpr const char* LOG_FMT_FILE = "%Y-%m-%d %H:%M:%S  %*  %n  %v";

// Once per process, after the previous proxy.log of `paths` was removed: threshold
// debug when `verbose`, else info. Throws when the log file cannot be opened.
void setup_logging(const AppPaths& paths, bool verbose = false,
                   double log_max_mb = DEFAULT_LOG_MAX_MB);

// From now on the log file shows SECRET_MASK wherever `secret` would stand. The proxy
// control calls it before each engine start, whose banner names the secret; a secret
// given before setup_logging is kept for it.
void mask_secret_in_log(std::string secret);

}  // namespace quillmoor
