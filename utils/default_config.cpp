#include "default_config.hpp"

#include <string>

#include "config.hpp"
#include "i18n.hpp"
#include "log_file.hpp"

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

const TrayConfig& default_config() {
    static const TrayConfig defaults = default_tray_config();
    return defaults;
}

}  // namespace quillmoor
