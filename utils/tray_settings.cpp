/*
 * Turns the settings map into typed fields and back without losing what it could not use.
 * from_json() fills each field through usable(), or from the fallback, and keeps the map itself;
 * to_json() starts from that map and asks usable() again what each key had given, so that it
 * writes over a key only when its field has changed.
 */
#include "tray_settings.hpp"

#include <optional>
#include <type_traits>

#include "config.hpp"
#include "default_config.hpp"

namespace quillmoor {

namespace {

// The field value setting `key` takes from `value`, if the value is of use.
template <typename T>
std::optional<T> usable(const char* key, const TrayConfig& value) {
    if constexpr (std::is_same_v<T, std::vector<std::string>>)
        if (is_domain_list(key)) return coerce_domain_list(nlohmann::json(value));
    if (!holds<T>(value) || !within_limits(key, value)) return std::nullopt;
    return value.template get<T>();
}

}  // namespace

bool is_domain_list(std::string_view key) {
    return key == "cfproxy_user_domain" || key == "cfproxy_worker_domain";
}

TraySettings TraySettings::from_json(TrayConfig map, const TraySettings& fallback) {
    TraySettings settings;
    for_each_field([&](const char* key, auto member) {
        using T = std::remove_cvref_t<decltype(settings.*member)>;
        const auto found = map.find(key);
        std::optional<T> value;
        if (found != map.end()) value = usable<T>(key, *found);
        settings.*member = value ? std::move(*value) : fallback.*member;
    });
    // Moved only after the loop, whose iterators point into `map`.
    settings.read_ = std::move(map);
    return settings;
}

TraySettings TraySettings::from_json(TrayConfig map) {
    return from_json(std::move(map), default_config());
}

TrayConfig TraySettings::to_json() const {
    TrayConfig map = read_;
    for_each_field([&](const char* key, auto member) {
        using T = std::remove_cvref_t<decltype(this->*member)>;
        const auto found = map.find(key);
        if (found != map.end()) {
            const std::optional<T> as_read = usable<T>(key, *found);
            const T& unchanged = as_read ? *as_read : default_config().*member;
            // A "port" of "abc" reads as the default port; while the field still holds that, the
            // file keeps "abc".
            if (unchanged == this->*member) return;
        }
        map[key] = this->*member;
    });
    return map;
}

}  // namespace quillmoor
