/*
 * Loads config.json into TraySettings and saves it back. Loading starts from the defaults,
 * replaces them with the parsed file if that succeeds, reports the values that will be ignored,
 * sets the interface language and only then builds the settings. A file that fails to parse costs
 * a warning and a rename, not the start.
 */
#include "config_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "atomic_file.hpp"
#include "bounded_json.hpp"
#include "early_warning.hpp"
#include "i18n.hpp"

namespace quillmoor {

namespace fs = std::filesystem;

namespace {

TrayConfig parse_settings(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(file.string() + ": " + std::strerror(errno));
    TrayConfig parsed = parse_bounded_json<TrayConfig>(in);
    if (!parsed.is_object()) throw std::runtime_error("the settings file holds no JSON object");
    const TrayConfig defaults = default_config().to_json();
    // Only absent keys are filled in. A key with a value of the wrong kind, null included, stays
    // as it is for ignored_settings() to report.
    for (const auto& [key, value] : defaults.items())
        if (!parsed.contains(key)) parsed[key] = value;
    return parsed;
}

// Moves the unusable file out of the way of the coming save, so that what the user
// had can still be recovered; says where it went.
std::string keep_aside(const fs::path& file) {
    fs::path kept = file;
    kept += ".bad";
    std::error_code error;
    // An older .bad file is replaced by this rename.
    fs::rename(file, kept, error);
    if (error) return "; it could not be kept aside (" + error.message() + ") and will be replaced";
    return "; the file was kept as " + kept.string();
}

}  // namespace

TraySettings load_config(const AppPaths& paths, InterfaceTexts& texts) {
    paths.ensure_dirs();
    const fs::path file = paths.config_file();
    TrayConfig cfg = default_config().to_json();
    std::error_code error;
    if (fs::exists(file, error)) {
        try {
            // When this throws, `cfg` is not assigned and still holds the defaults.
            cfg = parse_settings(file);
        } catch (const std::exception& failure) {
            warn_early("Failed to load config: " + std::string(failure.what()) + keep_aside(file));
        }
    }
    // This and the language come before from_json(), which is given the map by move.
    for (const std::string& line : ignored_settings(cfg)) warn_early(line);
    apply_ui_language(texts, cfg);
    return TraySettings::from_json(std::move(cfg));
}

void save_config(const AppPaths& paths, const TraySettings& cfg) {
    paths.ensure_dirs();
    // The text is complete before replace_file() starts, so an error while formatting leaves the
    // old file in place.
    replace_file(paths.config_file(), format_config(cfg.to_json()));
}

std::string format_config(const TrayConfig& cfg) {
    return cfg.dump(2);
}

void apply_ui_language(InterfaceTexts& texts, const TrayConfig& cfg) {
    const TrayConfig language =
        cfg.contains("language") ? cfg["language"] : TrayConfig(default_config().language);
    texts.set_language(language.is_string() ? LanguageInput(language.get<std::string>())
                                            : LanguageInput(DEFAULT_LOCALE));
}

}  // namespace quillmoor
