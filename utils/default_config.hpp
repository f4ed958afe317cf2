// The tray settings' keys and their defaults, in the order the file holds them.
#pragma once

#include <nlohmann/json.hpp>

namespace quillmoor {

// The tray settings map: members keep their order, unknown keys included.
using TrayConfig = nlohmann::ordered_json;

// The fixed defaults of the first twelve keys, port to ws_keepalive_interval.
TrayConfig TRAY_DEFAULTS_COMMON();

// A new map of defaults: the fixed ones, a new random secret, the detected language
// and the appearance.
TrayConfig default_tray_config();

// One result of default_tray_config(), made at first use: every default of the process
// shares its secret.
const TrayConfig& DEFAULT_CONFIG();

}  // namespace quillmoor
