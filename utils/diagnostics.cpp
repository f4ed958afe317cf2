#include "diagnostics.hpp"

#include <system_error>

#include <asio/error_code.hpp>

#include "desktop_open.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "project.hpp"

namespace quillmoor {

const std::string LISTEN_ADDRESS_HELP_URL = "https://github.com/" + std::string(PROJECT_OWNER) +
                                            "/" + std::string(PROJECT_REPO) +
                                            "/wiki/Listen-address-not-available";

namespace {

// The system error number of `code`, if it carries one. Asio reports socket errors in
// a category of its own that maps none of them to std::errc, so numbers are compared.
std::optional<int> system_error_number(const std::error_code& code) {
    const auto& category = code.category();
    if (category == std::generic_category() || category == std::system_category() ||
        category == asio::system_category())
        return code.value();
    return std::nullopt;
}

// The texts of `name`: "diagnostics.{name}" for the message, "state.{name}" for the summary.
ListenDiagnosis advice(const InterfaceTexts& texts, const std::string& name,
                       std::function<void()> action = {}) {
    return {texts.t("diagnostics." + name), std::move(action), texts.t("state." + name)};
}

}  // namespace

void open_in_browser(const std::string& url) {
    try {
        open_with_desktop(url);
    } catch (const std::system_error& error) {
        get_logger("quillmoor-tray").warn("Cannot open {}: {}", url, error.code().message());
    }
}

ListenDiagnosis diagnose_listen_error(const std::exception& error, const InterfaceTexts& texts,
                                      UrlOpener open_url) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    ListenDiagnosis no_advice{std::nullopt, {}, texts.t("state.failed")};
    if (!system) return no_advice;
    switch (system_error_number(system->code()).value_or(0)) {
        case EADDRINUSE:
            return advice(texts, "port_busy");
        case EACCES:
            return advice(texts, "permission");
        case EADDRNOTAVAIL:
        case EFAULT:
            return advice(texts, "bad_address",
                          [open_url = std::move(open_url)] { open_url(LISTEN_ADDRESS_HELP_URL); });
    }
    return no_advice;
}

}  // namespace quillmoor
