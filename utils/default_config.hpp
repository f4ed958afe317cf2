// The tray settings' keys and their defaults, in the order the file holds them.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "tray_settings.hpp"

namespace quillmoor {

// The fixed defaults of the first twelve keys, port to ws_keepalive_interval; those the
// engine shares are its own (ProxyChoices).
TrayConfig tray_defaults_common();

// New defaults: the fixed ones, a new random secret, the detected language and the
// appearance.
TraySettings default_tray_config();

// One result of default_tray_config(), made at first use: every default of the process
// shares its secret.
const TraySettings& default_config();
// Whether `value` is a whole number that fits an int (5 and 5.0 do, 5.5 and 1e10 not).
bool is_int(const TrayConfig& value);

// Whether `value` is of the kind a setting of type T holds; a number for an int
// setting must be whole and fit an int.
template <typename T>
bool holds(const TrayConfig& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.is_boolean();
    } else if constexpr (std::is_same_v<T, int>) {
        return is_int(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return value.is_number();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.is_string();
    } else {
        static_assert(std::is_same_v<T, std::vector<std::string>>);
        return value.is_array() && std::all_of(value.begin(), value.end(),
                                               [](const TrayConfig& e) { return e.is_string(); });
    }
}

// Whether a number given for setting `key` lies within what the program accepts
// (a port between 1 and 65535, a buffer of at most 1 GiB, ...); values of other
// settings, and values that are no number, always do.
bool within_limits(const char* key, const TrayConfig& value);

// One line for every known setting of the map `cfg` that TraySettings replaces by its
// default, saying which value is ignored and why.
std::vector<std::string> ignored_settings(const TrayConfig& cfg);

}  // namespace quillmoor
