#include "default_config.hpp"

#include <string>

#include "config.hpp"
#include "i18n.hpp"

namespace quillmoor {

TrayConfig TRAY_DEFAULTS_COMMON() {
    const std::string gateway(DEFAULT_GATEWAY_IP);
    return {
        {"port", 1443},
        {"host", "127.0.0.1"},
        {"dc_ip", {"2:" + gateway, "4:" + gateway}},
        {"verbose", false},
        {"check_updates", true},
        {"log_max_mb", 5},
        {"buf_kb", 256},
        {"pool_size", 4},
        {"cfproxy", true},
        {"cfproxy_user_domain", TrayConfig::array()},
        {"cfproxy_worker_domain", TrayConfig::array()},
        {"ws_keepalive_interval", 30},
    };
}

TrayConfig default_tray_config() {
    TrayConfig defaults = TRAY_DEFAULTS_COMMON();
    defaults["secret"] = ProxyConfig::random_secret();
    defaults["language"] = locale_code(detect_system_language());
    defaults["appearance"] = "dark";
    return defaults;
}

const TrayConfig& DEFAULT_CONFIG() {
    static const TrayConfig defaults = default_tray_config();
    return defaults;
}

}  // namespace quillmoor
