// Which listen failures get a message for the user, and which a help page.
#include "diagnostics.hpp"
#include "source_texts.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/system_error.hpp>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quillmoor::test {
namespace {

// One listen failure and what the user gets for it. The summary is there in each case, but the
// message and the help page are not.
struct Case {
    const char* what;
    std::error_code code;
    const char* message_key;  // nullptr: no message
    bool opens_help_page;
    const char* summary_key;
};

TEST(DiagnoseListenError, NamesTheCauseForTheUser) {
    // An error number means something only together with its category. Address in use is
    // recognised from asio and from the generic category alike, while the TLS row carries the same
    // number in another category and must count as an unknown failure.
    const Case cases[] = {
        {"address in use (asio)", asio::error::address_in_use, "diagnostics.port_busy", false,
         "state.port_busy"},
        {"address in use (errno)",
         {EADDRINUSE, std::generic_category()},
         "diagnostics.port_busy",
         false,
         "state.port_busy"},
        {"access denied",
         {EACCES, asio::system_category()},
         "diagnostics.permission",
         false,
         "state.permission"},
        {"address not available",
         {EADDRNOTAVAIL, asio::system_category()},
         "diagnostics.bad_address",
         true,
         "state.bad_address"},
        {"bad address",
         {EFAULT, std::system_category()},
         "diagnostics.bad_address",
         true,
         "state.bad_address"},
        {"another system error", asio::error::connection_refused, nullptr, false, "state.failed"},
        {"a TLS error with the same number",
         {EADDRINUSE, asio::error::get_ssl_category()},
         nullptr,
         false,
         "state.failed"},
    };
    const SourceTexts texts;
    for (const auto& row : cases) {
        // New for each row, so a page opened by an earlier row cannot satisfy a later one.
        std::vector<std::string> opened;
        // The callback records the address in place of opening a browser.
        const ListenDiagnosis diagnosis =
            diagnose_listen_error(std::system_error(row.code), texts,
                                  [&](const std::string& url) { opened.push_back(url); });
        // A row without a key expects no message at all, which differs from an empty one.
        EXPECT_EQ(diagnosis.message,
                  row.message_key ? std::optional(texts.t(row.message_key)) : std::nullopt)
            << row.what;
        EXPECT_EQ(diagnosis.summary, texts.t(row.summary_key)) << row.what;
        // Only some diagnoses carry an action, so it is tested before the call. Running it must
        // open the help page exactly once.
        if (diagnosis.action) diagnosis.action();
        EXPECT_EQ(opened, row.opens_help_page ? std::vector{LISTEN_ADDRESS_HELP_URL}
                                              : std::vector<std::string>{})
            << row.what;
    }
}

TEST(DiagnoseListenError, FailuresThatAreNoSystemErrorsGetNothing) {
    // An invalid_argument has no error code to judge by, so there is neither a message nor an
    // action, only the general summary. The texts are a temporary that is gone before the checks
    // below, so the diagnosis must not refer to them.
    const ListenDiagnosis diagnosis = diagnose_listen_error(
        std::invalid_argument("secret must be 16 bytes of hexadecimal"), SourceTexts());
    EXPECT_EQ(diagnosis.message, std::nullopt);
    EXPECT_FALSE(diagnosis.action);
    EXPECT_EQ(diagnosis.summary, "it could not start");
}

}  // namespace
}  // namespace quillmoor::test
