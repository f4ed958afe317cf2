// The settings window's values read back into a settings record: the checks of what the
// user typed and the messages naming what is wrong. No widgets here, so it tests without
// a display.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "default_config.hpp"
#include "i18n.hpp"

namespace quillmoor {

// The settings form's values as the user left them (the window reads its widgets into this).
struct TrayConfigForm {
    std::string host;
    std::string port;
    std::string secret;
    std::string dc_text;  // the multi-line DC box, one "DC:IP" a line
    bool verbose = false;
    // The numeric rows in order, each (settings key, entry text): "buf_kb", "pool_size",
    // "log_max_mb".
    std::vector<std::pair<std::string, std::string>> adv_rows;
    // Each absent field is a control the window lacks; it adds no key to the record.
    std::optional<bool> autostart;
    std::optional<bool> check_updates;
    std::optional<bool> cfproxy;
    std::optional<std::string> cfproxy_user_domain;
    std::optional<std::string> cfproxy_worker_domain;
    std::optional<std::string> appearance_label;  // the appearance combo box's text
    std::optional<std::string> language_label;    // the language combo box's text
};

inline constexpr std::array<std::string_view, 3> APPEARANCE_KEYS = {"auto", "light", "dark"};

// Labels and messages below are in the language in force of `texts`.

// The appearance labels, in APPEARANCE_KEYS order.
std::vector<std::string> appearance_options(const InterfaceTexts& texts);
// The label of a settings value; any value not in APPEARANCE_KEYS shows as "auto".
std::string appearance_from_cfg(const InterfaceTexts& texts, const std::string& value);
// The first settings value whose label is `label`, or "auto".
std::string appearance_to_cfg(const InterfaceTexts& texts, const std::string& label);

// The settings record the form describes, or one message naming the first problem.
std::variant<TrayConfig, std::string> validate_config_form(const InterfaceTexts& texts,
                                                           const TrayConfigForm& form,
                                                           const TrayConfig& defaults,
                                                           bool include_autostart = false);

std::string dc_validation_message(const InterfaceTexts& texts, const DcIpError& error);

// Sets each numeric row's key in `base`; a text that is no number gives the value of `defaults`.
void merge_adv_from_form(const TrayConfigForm& form, TrayConfig& base, const TrayConfig& defaults);

}  // namespace quillmoor
