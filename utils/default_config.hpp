// The tray settings' keys and their defaults, in the order the file holds them.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmoor {

// The tray settings map: members keep their order, unknown keys included.
using TrayConfig = nlohmann::ordered_json;

// The fixed defaults of the first twelve keys, port to ws_keepalive_interval; those the
// engine shares are its own (ProxyChoices).
TrayConfig tray_defaults_common();

// A new map of defaults: the fixed ones, a new random secret, the detected language
// and the appearance.
TrayConfig default_tray_config();

// One result of default_tray_config(), made at first use: every default of the process
// shares its secret.
const TrayConfig& default_config();
// Whether `value` is of the kind a setting of type T holds.
template <typename T>
bool holds(const TrayConfig& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.is_boolean();
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>) {
        return value.is_number();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.is_string();
    } else {
        static_assert(std::is_same_v<T, std::vector<std::string>>);
        return value.is_array() && std::all_of(value.begin(), value.end(),
                                               [](const TrayConfig& e) { return e.is_string(); });
    }
}

// The setting `key` of `cfg`, or default_config()'s where it is missing or of the wrong kind.
template <typename T>
T setting(const TrayConfig& cfg, const char* key) {
    const auto found = cfg.find(key);
    if (found != cfg.end() && holds<T>(*found)) return found->template get<T>();
    return default_config().at(key).template get<T>();
}

}  // namespace quillmoor
