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

struct Case {
    const char* what;
    std::error_code code;
    const char* message_key;  // nullptr: no message
    bool opens_help_page;
};

TEST(DiagnoseListenError, NamesTheCauseForTheUser) {
    const Case cases[] = {
        {"address in use (asio)", asio::error::address_in_use, "diagnostics.port_busy", false},
        {"address in use (errno)",
         {EADDRINUSE, std::generic_category()},
         "diagnostics.port_busy",
         false},
        {"access denied", {EACCES, asio::system_category()}, "diagnostics.permission", false},
        {"address not available",
         {EADDRNOTAVAIL, asio::system_category()},
         "diagnostics.bad_address",
         true},
        {"bad address", {EFAULT, std::system_category()}, "diagnostics.bad_address", true},
        {"another system error", asio::error::connection_refused, nullptr, false},
        {"a TLS error with the same number",
         {EADDRINUSE, asio::error::get_ssl_category()},
         nullptr,
         false},
    };
    const SourceTexts texts;
    for (const auto& row : cases) {
        std::vector<std::string> opened;
        const ListenDiagnosis diagnosis =
            diagnose_listen_error(std::system_error(row.code), texts,
                                  [&](const std::string& url) { opened.push_back(url); });
        EXPECT_EQ(diagnosis.message,
                  row.message_key ? std::optional(texts.t(row.message_key)) : std::nullopt)
            << row.what;
        if (diagnosis.action) diagnosis.action();
        EXPECT_EQ(opened, row.opens_help_page ? std::vector{LISTEN_ADDRESS_HELP_URL}
                                              : std::vector<std::string>{})
            << row.what;
    }
}

TEST(DiagnoseListenError, FailuresThatAreNoSystemErrorsGetNothing) {
    const ListenDiagnosis diagnosis = diagnose_listen_error(
        std::invalid_argument("secret must be 16 bytes of hexadecimal"), SourceTexts());
    EXPECT_EQ(diagnosis.message, std::nullopt);
    EXPECT_FALSE(diagnosis.action);
}

}  // namespace
}  // namespace quillmoor::test
