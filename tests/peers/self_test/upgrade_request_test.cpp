/*
 * Runs one well-formed WebSocket upgrade request, and copies of it with a single thing spoiled,
 * through parse_request and request_violations. It then checks the text of the two possible
 * answers, switching_protocols and refusal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "upgrade_request.hpp"

namespace quillmoor::peers {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

const std::string good_request =
    "GET /apiws HTTP/1.1\r\nHost: kws2.web.telegram.org\r\nUpgrade: websocket\r\nConnection: "
    "Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
    "13\r\nSec-WebSocket-Protocol: binary\r\n\r\n";

// Changes the first occurrence only, in a copy. If `from` is missing, find returns npos and
// replace throws std::out_of_range, so a misspelt case fails instead of testing the unchanged
// request.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

TEST(UpgradeRequest, ParsesLinePathAndLowerCaseHeaders) {
    const UpgradeRequest request = parse_request(good_request);
    EXPECT_EQ(request.line, "GET /apiws HTTP/1.1");
    EXPECT_EQ(request.path, "/apiws");
    // The request spells it "Host"; lookups use the lower-case name.
    EXPECT_EQ(request.header("host"), "kws2.web.telegram.org");
    EXPECT_EQ(request.header("sec-websocket-key"), "dGhlIHNhbXBsZSBub25jZQ==");
    // A missing header reads as an empty string, not as an error.
    EXPECT_EQ(request.header("absent"), "");
    EXPECT_THAT(request_violations(request), IsEmpty());
}

// ElementsAre with one matcher demands exactly one violation, so each edit must break one rule and
// no other. The key, for example, is 24 base64 characters with two of padding, which is 16 bytes;
// "short" is not.
TEST(UpgradeRequest, NamesWhatMakesItNoWebSocketUpgrade) {
    const std::vector<std::pair<std::string, std::string>> table{
        {replaced(good_request, "GET", "POST"), "not a GET over HTTP/1.1"},
        {replaced(good_request, "Host: kws2.web.telegram.org\r\n", ""), "no Host header"},
        {replaced(good_request, "Upgrade: websocket", "Upgrade: h2c"), "upgrade to websocket"},
        {replaced(good_request, "Connection: Upgrade", "Connection: keep-alive"), "lacks Upgrade"},
        {replaced(good_request, "Version: 13", "Version: 8"), "not 13"},
        {replaced(good_request, "dGhlIHNhbXBsZSBub25jZQ==", "short"), "not 16 bytes"},
    };
    for (const auto& [request, violation] : table)
        EXPECT_THAT(request_violations(parse_request(request)), ElementsAre(HasSubstr(violation)))
            << request;
}

TEST(UpgradeRequest, AnswersAcceptTheKeyAndRefusalsCloseTheConnection) {
    EXPECT_THAT(switching_protocols(parse_request(good_request)),
                HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    // The empty second argument gives a length of 0 and nothing after the blank line.
    EXPECT_EQ(refusal("403 Forbidden", ""),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace quillmoor::peers
