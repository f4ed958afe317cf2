// The tray's start-up step: settings written back, a fresh log, and the
// three lines every log file begins with.
#pragma once

#include <string>

#include "app_paths.hpp"
#include "default_config.hpp"

namespace quillmoor {

// The settings as one line for the log, the secret standing as the mask.
std::string masked_settings(TrayConfig cfg);

// Throws when the settings cannot be written; the tray's start ends then.
void bootstrap(const AppPaths& paths, const TraySettings& cfg);

}  // namespace quillmoor
