// Turning a failure to listen into words for the user, and opening help pages.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "i18n.hpp"

namespace quillmoor {

// The page that explains a listen address the machine does not have.
extern const std::string LISTEN_ADDRESS_HELP_URL;

using UrlOpener = std::function<void(const std::string& url)>;

// Opens `url` in the default web browser without waiting for it; a failure is only logged.
void open_in_browser(const std::string& url);

struct ListenDiagnosis {
    std::optional<std::string> message;  // in the language in force
    std::function<void()> action;        // empty when there is nothing to do
    // A few words on why the proxy is not running, for its state in the tray.
    std::string summary;
};

// What to tell the user about a failure of the engine's listener, in the language in force
// of `texts`: no message or action for failures that are not operating-system errors or
// that have no advice, and then a summary that only says the start failed. An action that
// shows a help page shows it through `open_url`.
ListenDiagnosis diagnose_listen_error(const std::exception& error, const InterfaceTexts& texts,
                                      UrlOpener open_url = open_in_browser);

}  // namespace quillmoor
