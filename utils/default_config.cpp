/*
 * Supplies the tray's default settings and judges given values against them. default_config()
 * makes one set per process, with a random secret. ignored_settings() goes through the fields of
 * TraySettings and tests each value found, first with within_limits() for its range and then with
 * holds() for its kind, to explain in the log why a value is not used.
 */
#include "default_config.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "config.hpp"
#include "i18n.hpp"
#include "log_file.hpp"
#include "logging.hpp"

namespace quillmoor {

TrayConfig tray_defaults_common() {
    const ProxyChoices engine;
    return {
        {"port", engine.port},
        {"host", engine.host},
        {"dc_ip", engine.dc_ip},
        {"verbose", false},
        {"check_updates", true},
        {"log_max_mb", DEFAULT_LOG_MAX_MB},
        {"buf_kb", engine.buf_kb},
        {"pool_size", engine.pool_size},
        {"cfproxy", engine.cfproxy},
        {"cfproxy_user_domain", engine.cfproxy_domains},
        {"cfproxy_worker_domain", engine.cfproxy_worker_domains},
        {"ws_keepalive_interval", 30},
    };
}

// default_config() runs this while initialising its static object, so nothing called from here may
// ask for default_config(): entering that initialisation again is undefined behaviour.
TraySettings default_tray_config() {
    TrayConfig defaults = tray_defaults_common();
    defaults["secret"] = ProxyConfig::random_secret();
    defaults["language"] = locale_code(detect_system_language(program_locales_dir()));
    defaults["appearance"] = "dark";
    return TraySettings::from_json(std::move(defaults), TraySettings{});
}

bool is_int(const TrayConfig& value) {
    // Unsigned values are compared as such: 18446744073709551615 read as a signed 64-bit number
    // would be -1 and seem to fit.
    if (value.is_number_integer())
        return value.is_number_unsigned()
                   ? value.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                   : std::in_range<int>(value.get<std::int64_t>());
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    // 5.5 fails the floor test; 1e10 is whole but above the int maximum. NaN equals nothing, and
    // infinity fails the bounds.
    return number == std::floor(number) && number >= std::numeric_limits<int>::min() &&
           number <= std::numeric_limits<int>::max();
}

namespace {

// The int minimum as the low end tells within_limits() to test no lower bound, so -5 passes here.
constexpr SettingRange LOG_MAX_MB_RANGE{"log_max_mb", std::numeric_limits<int>::min(),
                                        static_cast<long long>(MAX_LOG_MAX_MB)};
constexpr SettingRange NUMBER_LIMITS[] = {PORT_RANGE, BUF_KB_RANGE, POOL_SIZE_RANGE,
                                          LOG_MAX_MB_RANGE};

const SettingRange* limits_of(std::string_view key) {
    for (const auto& range : NUMBER_LIMITS)
        if (key == range.key) return &range;
    return nullptr;
}

// What a value of a setting of type T must be, for the log.
template <typename T>
const char* kind_text() {
    // The branches match those of holds(). A new setting type needs one in both, or it would be
    // described here as a list of texts.
    if constexpr (std::is_same_v<T, bool>) {
        return "true or false";
    } else if constexpr (std::is_same_v<T, int>) {
        return "a whole number between -2147483648 and 2147483647";
    } else if constexpr (std::is_same_v<T, double>) {
        return "a number";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "text";
    } else {
        return "a list of texts";
    }
}

}  // namespace

bool within_limits(const char* key, const TrayConfig& value) {
    const SettingRange* range = limits_of(key);
    // A value that is no number passes, which leaves it to holds() to name the wrong kind.
    if (!range || !value.is_number()) return true;
    const double number = value.get<double>();
    // The least of a setting that raises small values is no limit.
    const bool low_ok =
        range->low == std::numeric_limits<int>::min() || number >= static_cast<double>(range->low);
    return low_ok && number <= static_cast<double>(range->high);
}

std::vector<std::string> ignored_settings(const TrayConfig& cfg) {
    const TrayConfig defaults = default_config().to_json();
    std::vector<std::string> lines;
    TraySettings::for_each_field([&](const char* key, auto member) {
        using T = std::remove_cvref_t<decltype(std::declval<TraySettings>().*member)>;
        const auto found = cfg.find(key);
        // The domain settings take any value: coerce_domain_list makes a list of it.
        if (found == cfg.end() || is_domain_list(key)) return;
        std::string rule;
        // A false result means that a range exists, so limits_of() is not null in the next line.
        // For the port, 70000 fails here and gets the range's text, while 80.5 passes and is then
        // refused by holds() as not whole.
        if (!within_limits(key, *found))
            rule = limits_of(key)->text();
        else if (!holds<T>(*found))
            rule = kind_text<T>();
        else
            return;
        // The log never holds a secret, not even one of the wrong kind.
        const bool secret = std::string_view(key) == "secret";
        lines.push_back(std::string("Config: ignoring ") + key + " = " +
                        (secret ? SECRET_MASK : found->dump()) + ", it must be " + rule +
                        "; using " + (secret ? SECRET_MASK : defaults.at(key).dump()));
    });
    return lines;
}

const TraySettings& default_config() {
    // Made once, even when several threads ask first. Without this, each call would bring a
    // different secret.
    static const TraySettings defaults = default_tray_config();
    return defaults;
}

}  // namespace quillmoor
