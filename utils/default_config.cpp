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

TrayConfig default_tray_config() {
    TrayConfig defaults = tray_defaults_common();
    defaults["secret"] = ProxyConfig::random_secret();
    defaults["language"] = locale_code(detect_system_language());
    defaults["appearance"] = "dark";
    return defaults;
}

bool is_int(const TrayConfig& value) {
    if (value.is_number_integer())
        return value.is_number_unsigned()
                   ? value.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                   : std::in_range<int>(value.get<std::int64_t>());
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    return number == std::floor(number) && number >= std::numeric_limits<int>::min() &&
           number <= std::numeric_limits<int>::max();
}

namespace {

constexpr SettingRange LOG_MAX_MB_RANGE{"log_max_mb", std::numeric_limits<int>::min(),
                                        static_cast<long long>(MAX_LOG_MAX_MB)};
constexpr SettingRange NUMBER_LIMITS[] = {PORT_RANGE, BUF_KB_RANGE, POOL_SIZE_RANGE,
                                          LOG_MAX_MB_RANGE};

const SettingRange* limits_of(std::string_view key) {
    for (const auto& range : NUMBER_LIMITS)
        if (key == range.key) return &range;
    return nullptr;
}

// The kind of value each known setting takes; the domain settings take any value
// (coerce_domain_list makes a list of whatever they hold).
enum class Kind { boolean, whole, number, text, texts, any };

Kind kind_of(std::string_view key) {
    static const std::pair<std::string_view, Kind> kinds[] = {
        {"port", Kind::whole},           {"host", Kind::text},
        {"dc_ip", Kind::texts},          {"verbose", Kind::boolean},
        {"check_updates", Kind::boolean}, {"log_max_mb", Kind::number},
        {"buf_kb", Kind::whole},         {"pool_size", Kind::whole},
        {"cfproxy", Kind::boolean},      {"ws_keepalive_interval", Kind::whole},
        {"secret", Kind::text},          {"language", Kind::text},
        {"appearance", Kind::text}};
    for (const auto& [name, kind] : kinds)
        if (name == key) return kind;
    return Kind::any;
}

bool is_kind(Kind kind, const TrayConfig& value) {
    switch (kind) {
        case Kind::boolean: return holds<bool>(value);
        case Kind::whole: return holds<int>(value);
        case Kind::number: return holds<double>(value);
        case Kind::text: return holds<std::string>(value);
        case Kind::texts: return holds<std::vector<std::string>>(value);
        case Kind::any: return true;
    }
    return true;
}

const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::boolean: return "true or false";
        case Kind::whole: return "a whole number between -2147483648 and 2147483647";
        case Kind::number: return "a number";
        case Kind::text: return "text";
        case Kind::texts: return "a list of texts";
        case Kind::any: break;
    }
    return "any value";
}

}  // namespace

bool within_limits(const char* key, const TrayConfig& value) {
    const SettingRange* range = limits_of(key);
    if (!range || !value.is_number()) return true;
    const double number = value.get<double>();
    // The least of a setting that raises small values is no limit.
    const bool low_ok = range->low == std::numeric_limits<int>::min() ||
                        number >= static_cast<double>(range->low);
    return low_ok && number <= static_cast<double>(range->high);
}

std::vector<std::string> ignored_settings(const TrayConfig& cfg) {
    std::vector<std::string> lines;
    for (const auto& [key, fallback] : default_config().items()) {
        const auto found = cfg.find(key);
        if (found == cfg.end()) continue;
        const Kind kind = kind_of(key);
        std::string rule;
        if (!within_limits(key.c_str(), *found))
            rule = limits_of(key)->text();
        else if (!is_kind(kind, *found))
            rule = kind_text(kind);
        else
            continue;
        // The log never holds a secret, not even one of the wrong kind.
        const bool secret = key == "secret";
        lines.push_back("Config: ignoring " + key + " = " +
                        (secret ? SECRET_MASK : found->dump()) + ", it must be " + rule +
                        "; using " + (secret ? SECRET_MASK : fallback.dump()));
    }
    return lines;
}

const TrayConfig& default_config() {
    static const TrayConfig defaults = default_tray_config();
    return defaults;
}

}  // namespace quillmoor
