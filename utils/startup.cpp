/*
 * Writes the settings first, so that a failed save ends the start with the old log still in place,
 * then removes that log and opens a new one.
 */
#include "startup.hpp"

#include "branding.hpp"
#include "config.hpp"
#include "config_file.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"

#include <filesystem>

namespace quillmoor {

std::string masked_settings(TrayConfig cfg) {
    // Tested first, as assigning would add a missing key.
    if (cfg.contains("secret")) cfg["secret"] = SECRET_MASK;
    return cfg.dump();
}

void bootstrap(const AppPaths& paths, const TraySettings& cfg) {
    save_config(paths, cfg);
    std::error_code ignored;
    std::filesystem::remove(paths.log_file(), ignored);
    setup_logging(paths, cfg.verbose, cfg.log_max_mb);
    auto& log = tray_log();
    log.info("{} версия {} starting", DISPLAY_NAME, proxy_version);
    log.info("Config: {}", masked_settings(cfg.to_json()));
    log.info("Log file: {}", paths.log_file().string());
}

}  // namespace quillmoor
