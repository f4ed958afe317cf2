/*
 * Checks how settings turn into typed values and how links and host names are built from them.
 * Tables feed mixed input to the domain list reader and bad entries to the DC:IP parser; the other
 * tests compare results directly. The two readers treat unusable input differently:
 * coerce_domain_list leaves it out or gives an empty list, while parse_dc_ip_list throws a
 * DcIpError with the entry, its kind and a message. No test shares state with another.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

struct CoerceCase {
    const char* name;
    json input;
    Strings expected;
};
// GoogleTest uses this to show the case name in failure messages.
void PrintTo(const CoerceCase& c, std::ostream* out) {
    *out << c.name;
}

class CoerceDomainList : public testing::TestWithParam<CoerceCase> {};

TEST_P(CoerceDomainList, SplitsAndDropsRepeatsKeepingFirstSpelling) {
    EXPECT_EQ(coerce_domain_list(GetParam().input), GetParam().expected);
}

// Case is ignored when looking for repeats, so "b.com" is dropped after "B.com". A number inside
// an array is skipped, while a bare number gives an empty list. Runs of separators produce no
// empty names.
INSTANTIATE_TEST_SUITE_P(
    Inputs, CoerceDomainList,
    testing::Values(
        CoerceCase{"text", "a.com, B.com;b.com c.com", {"a.com", "B.com", "c.com"}},
        CoerceCase{
            "list_with_number", json::array({"x.com,y.com", 5, "X.COM"}), {"x.com", "y.com"}},
        CoerceCase{"tabs_and_newlines", "a.com\tb.com\n\nc.com", {"a.com", "b.com", "c.com"}},
        CoerceCase{"absent", json(), {}}, CoerceCase{"number", 42, {}},
        CoerceCase{"empty_text", "", {}}, CoerceCase{"only_separators", ",;,; ;", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoerceDomainList, RepeatedCommandLineValuesFormOneList) {
    // The values are merged before repeats are dropped, so the second string is recognised as a
    // repeat from the first.
    EXPECT_EQ(coerce_domain_list(Strings{"a.com,b.com", "A.COM"}), (Strings{"a.com", "b.com"}));
}

TEST(ParseDcIpList, KeepsAddressTextAndLastEntryPerDc) {
    EXPECT_EQ(parse_dc_ip_list({"2:1.2.3.4", "4:1.2.3.4"}),
              (std::map<int, std::string>{{2, "1.2.3.4"}, {4, "1.2.3.4"}}));
    EXPECT_EQ(parse_dc_ip_list({"2:1.2.3.4", "2:5.6.7.8"}),
              (std::map<int, std::string>{{2, "5.6.7.8"}}));
    // Addresses with fewer than four parts or in hexadecimal, as inet_aton reads them, are
    // accepted and stay as typed. Spaces around the DC number are dropped, and it may be negative.
    EXPECT_EQ(parse_dc_ip_list({"2:10.1"}), (std::map<int, std::string>{{2, "10.1"}}));
    EXPECT_EQ(parse_dc_ip_list({" -2 :0x7f.1"}), (std::map<int, std::string>{{-2, "0x7f.1"}}));
    EXPECT_TRUE(parse_dc_ip_list({}).empty());
}

struct BadEntry {
    const char* name;
    std::vector<std::string> entries;
    std::string entry;
    std::string kind;
    std::string message;
};
void PrintTo(const BadEntry& c, std::ostream* out) {
    *out << c.name;
}

class ParseDcIpListErrors : public testing::TestWithParam<BadEntry> {};

TEST_P(ParseDcIpListErrors, NameTheEntryAndKind) {
    const auto& c = GetParam();
    try {
        parse_dc_ip_list(c.entries);
        // Reached only when the parser returned; without it an accepted bad entry would pass the
        // test unnoticed.
        FAIL() << "accepted " << c.entry;
    } catch (const DcIpError& error) {
        EXPECT_EQ(error.entry, c.entry);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// The kind is "format" when there is no colon at all and "invalid" when there is one but a side of
// it cannot be used. In the last case the first entry is good, and the error still names the
// second.
INSTANTIATE_TEST_SUITE_P(
    Entries, ParseDcIpListErrors,
    testing::Values(
        BadEntry{"text_without_colon",
                 {"abc"},
                 "abc",
                 "format",
                 "Invalid --dc-ip format 'abc', expected DC:IP"},
        BadEntry{"number_without_colon",
                 {"2"},
                 "2",
                 "format",
                 "Invalid --dc-ip format '2', expected DC:IP"},
        BadEntry{"dc_not_a_number",
                 {"x:1.2.3.4"},
                 "x:1.2.3.4",
                 "invalid",
                 "Invalid --dc-ip 'x:1.2.3.4'"},
        BadEntry{"octet_over_255",
                 {"2:1.2.3.999"},
                 "2:1.2.3.999",
                 "invalid",
                 "Invalid --dc-ip '2:1.2.3.999'"},
        BadEntry{"empty_dc", {":1.2.3.4"}, ":1.2.3.4", "invalid", "Invalid --dc-ip ':1.2.3.4'"},
        BadEntry{"empty_address", {"2:"}, "2:", "invalid", "Invalid --dc-ip '2:'"},
        BadEntry{"host_name_in_second_entry",
                 {"2:1.2.3.4", "4:host"},
                 "4:host",
                 "invalid",
                 "Invalid --dc-ip '4:host'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Links, DdAndEeForms) {
    const std::string secret(32, 'a');
    EXPECT_EQ(dd_link("127.0.0.1", 1443, secret),
              "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + secret);
    // The ee form appends the domain as the hex of its bytes: "a.io" is 61 2e 69 6f.
    EXPECT_EQ(ee_link("127.0.0.1", 1443, secret, "a.io"),
              "tg://proxy?server=127.0.0.1&port=1443&secret=ee" + secret + "612e696f");
}

TEST(Links, SecretIsWrittenInTheCaseItWasTyped) {
    // The secret is copied without a length check as well: six digits are enough for a link.
    EXPECT_EQ(dd_link("h", 1, "ABCDEF"), "tg://proxy?server=h&port=1&secret=ddABCDEF");
}

TEST(WsDomains, OrderDependsOnMediaAndDc203UsesDc2) {
    EXPECT_EQ(ws_domains(2, false), (Strings{"kws2.web.telegram.org", "kws2-1.web.telegram.org"}));
    EXPECT_EQ(ws_domains(203, false),
              (Strings{"kws2.web.telegram.org", "kws2-1.web.telegram.org"}));
    // For media the name with "-1" comes first; both names are present either way.
    EXPECT_EQ(ws_domains(4, true), (Strings{"kws4-1.web.telegram.org", "kws4.web.telegram.org"}));
}

TEST(GetLinkHost, OnlyTheWildcardIsResolved) {
    EXPECT_EQ(get_link_host("127.0.0.1"), "127.0.0.1");
    // The IPv6 wildcard is returned as it stands; only the IPv4 one is replaced.
    EXPECT_EQ(get_link_host("::"), "::");
    // The tests run where only loopback exists: no route means the fallback.
    EXPECT_EQ(get_link_host("0.0.0.0"), "127.0.0.1");
}

TEST(ProxyConfigDefaults, FreshSecretAndGatewayForDc2And4) {
    const ProxyConfig a, b;
    // 32 hex digits are 16 bytes. The two objects differ, so the secret is drawn for each object
    // and not once per run.
    EXPECT_EQ(a.secret.size(), 32u);
    EXPECT_EQ(a.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.secret, b.secret);
    EXPECT_EQ(a.dc_redirects,
              (std::map<int, std::string>{{2, "149.154.167.220"}, {4, "149.154.167.220"}}));
}

}  // namespace
}  // namespace quillmoor
