// Reading and writing the tray settings file config.json in the application folder.
#pragma once

#include <string>

#include "app_paths.hpp"
#include "default_config.hpp"
#include "i18n.hpp"

namespace quillmoor {

// The settings from the file completed with defaults (or the defaults when there is
// no usable file; a broken file is kept aside as config.json.bad), their language applied
// to `texts`.
TraySettings load_config(const AppPaths& paths, InterfaceTexts& texts);

// Replaces config.json with `cfg` as a whole, never leaving a partly written file;
// throws on failure.
void save_config(const AppPaths& paths, const TraySettings& cfg);

// The file text of `cfg`: two-blank indentation, lists one element a line,
// non-ASCII as is, no line end after the closing brace.
std::string format_config(const TrayConfig& cfg);

// Sets the language of `texts` from the map's `language`, else from default_config()'s.
void apply_ui_language(InterfaceTexts& texts, const TrayConfig& cfg);

}  // namespace quillmoor
