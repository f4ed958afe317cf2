// The command-line program as a user runs it: options, banner, exit statuses.
#include "config.hpp"
#include "proxy_fixture.hpp"
#include "server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>

namespace quillmoor::test {
namespace {

// Starts the proxy, waits for the end of its banner, interrupts it and returns all it wrote.
// Its pool stays empty and, unless `args` name Cloudflare domains of their own, it has no
// Cloudflare route, so it reaches for nothing: the built-in domain list would be
// downloaded from the code-hosting service.
std::string banner_of(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {"--pool-size", "0"});
    // The prefix matches both "--cfproxy-domain x" and "--cfproxy-domain=x", but not
    // "--cfproxy-worker-domain", so a run with only worker domains still gets --no-cfproxy.
    const bool own_domains = std::ranges::any_of(
        args, [](const std::string& arg) { return arg.starts_with("--cfproxy-domain"); });
    if (!own_domains) args.insert(args.begin(), "--no-cfproxy");
    ChildProcess proxy(PROXY, args, env);
    // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void. After a
    // failure here the run goes on to interrupt the proxy and return its output.
    EXPECT_TRUE(proxy.wait_for_stderr("tg://proxy?")) << proxy.stderr_text();
    proxy.signal(SIGINT);
    // An interrupt has to count as an orderly stop. The output is taken only after the exit, so it
    // includes what was written while stopping.
    EXPECT_EQ(proxy.wait_exit(), 0);
    return proxy.stderr_text();
}

// The newline pins the end of the line, so an address with further digits doesn't match. The two
// leading spaces are the last of those that follow the level.
bool has_line(const std::string& text, const std::string& line) {
    return text.find("  " + line + "\n") != std::string::npos;
}

TEST(Banner, Defaults) {
    // Runs on the default port, so 1443 must be free on the machine.
    const std::string out = banner_of({});
    EXPECT_TRUE(has_line(out, "  Listening on   127.0.0.1:1443")) << out;
    EXPECT_TRUE(has_line(out, "    DC2: 149.154.167.220"));
    EXPECT_TRUE(has_line(out, "    DC4: 149.154.167.220"));
    EXPECT_EQ(out.find("Fake TLS"), std::string::npos);
    // The match holds iterators into `out`, which therefore has to stay alive and unchanged while
    // link[1] is used. The group leaves out the "dd" prefix, so it can be compared with the plain
    // secret line.
    std::smatch link;
    ASSERT_TRUE(std::regex_search(
        out, link,
        std::regex("tg://proxy\\?server=127\\.0\\.0\\.1&port=1443&secret=dd([0-9a-f]{32})\n")));
    EXPECT_TRUE(has_line(out, "  Secret:        " + link[1].str()));
    // A fresh secret at every start.
    EXPECT_EQ(banner_of({}).find(link[1].str()), std::string::npos);
}

// The environment is the same in both runs, so the second shows that the option wins when both
// sources give a secret.
TEST(Banner, SecretFromTheEnvironmentUnlessGiven) {
    const std::string from_env = "00112233445566778899aabbccddeeff";
    const std::string env = "QUILLMOOR_PROXY_SECRET=" + from_env;
    EXPECT_TRUE(has_line(banner_of({}, {env}), "  Secret:        " + from_env));
    const std::string given = "0123456789abcdef0123456789abcdef";
    const std::string out = banner_of({"--secret", given}, {env});
    EXPECT_TRUE(has_line(out, "  Secret:        " + given)) << out;
}

// The default Cloudflare route is the automatic one.
TEST(Banner, DefaultSettingsHaveTheAutomaticCfProxy) {
    // Builds the lines in this process instead of starting the proxy: banner_of would add
    // --no-cfproxy, and a real start with this route would download the domain list.
    const auto lines = banner_lines(build_proxy_config({}));
    EXPECT_NE(std::ranges::find(lines, "  CF proxy:      enabled (auto)"), lines.end());
}

// The options are chosen to show what the banner does with them: DC 4 is given before DC 2 but
// listed after it, the secret keeps its mixed case in both places, and one's own domain turns
// "auto" into "user".
TEST(Banner, LinesInOrderWithTimeAndLevel) {
    const std::string out =
        banner_of({"--secret", "0123456789abcdef0123456789ABCDEF", "--port=1555", "--dc-ip",
                   "4:127.0.0.4", "--dc-ip", "2:127.0.0.2", "--cfproxy-domain", "cf.test"});
    const std::string rule(60, '=');
    const std::vector<std::string> expected = {
        rule,
        "  Quillmoor: Telegram MTProto WebSocket Bridge Proxy",
        "  Listening on   127.0.0.1:1555",
        "  Secret:        0123456789abcdef0123456789ABCDEF",
        "  Target DC IPs:",
        "    DC2: 127.0.0.2",
        "    DC4: 127.0.0.4",
        "  CF proxy:      enabled (user)",
        rule,
        "  Connect:",
        "    tg://proxy?server=127.0.0.1&port=1555&secret=dd0123456789abcdef0123456789ABCDEF",
        rule,
    };
    std::string body;
    for (const auto& line : expected)
        body += "\\d\\d:\\d\\d:\\d\\d  INFO   " +
                std::regex_replace(line, std::regex(R"([.?*+^$|()\[\]{}\\])"), R"(\$&)") + "\n";
    // A search rather than a full match, so other output may come before or after the banner.
    EXPECT_TRUE(std::regex_search(out, std::regex(body))) << out;
}

// One run of the proxy: each text in `present` must occur somewhere in its output and no text in
// `absent` may. `name` becomes part of the test's name, so it has to be unique in the suite and
// made of characters GoogleTest accepts there.
struct BannerCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// a dump of the object's bytes.
void PrintTo(const BannerCase& c, std::ostream* out) {
    *out << c.name;
}

class BannerVariants : public testing::TestWithParam<BannerCase> {};

TEST_P(BannerVariants, ShowWhatTheOptionsSay) {
    const std::string out = banner_of(GetParam().args);
    for (const auto& text : GetParam().present)
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    for (const auto& text : GetParam().absent)
        EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
}

// FakeTls shows the domain trimmed of its spaces and the link's secret built as "ee", the 32
// digits, then the domain in hex: "a.io" is 61 2e 69 6f. WorkerDomains gives three entries but
// expects two, as W1.dev repeats w1.dev in another case; it also shows that the worker line
// appears despite the --no-cfproxy that banner_of adds. NoCfProxy passes no options of its own and
// relies on that same flag.
INSTANTIATE_TEST_SUITE_P(
    Options, BannerVariants,
    testing::Values(
        BannerCase{"FakeTls",
                   {"--fake-tls-domain", "  a.io ", "--secret", "009e604a6e419cd6a010ed980eea3d8a"},
                   {"  Fake TLS:      a.io\n",
                    "    "
                    "tg://"
                    "proxy?server=127.0.0.1&port=1443&secret="
                    "ee009e604a6e419cd6a010ed980eea3d8a612e696f\n"},
                   {"secret=dd"}},
        BannerCase{"UserCfDomains",
                   {"--cfproxy-domain", "a.com,b.com", "--cfproxy-domain", "A.COM"},
                   {"  CF proxy:      enabled (user)\n"},
                   {"(auto)"}},
        BannerCase{"WorkerDomains",
                   {"--cfproxy-worker-domain", "w1.dev;w2.dev", "--cfproxy-worker-domain=W1.dev"},
                   {"  CF worker:     enabled (w1.dev, w2.dev)\n"},
                   {}},
        BannerCase{"NoCfProxy", {}, {"  Target DC IPs:\n"}, {"CF proxy"}},
        BannerCase{"AnyHost",
                   {"--host", "0.0.0.0"},
                   // Only loopback exists here, so the outward address falls back.
                   {"  Listening on   0.0.0.0:1443\n", "tg://proxy?server=127.0.0.1&port=1443"},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Status 1 stands for a value the program itself refuses, status 2 for a command line that can't
// be parsed.
struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;  // a whole line of standard error, or a part of it for status 2
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedOptions : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOptions, ExitWithStatusAndMessage) {
    const auto& c = GetParam();
    // Nothing interrupts the program here, so it has to refuse the options and exit by itself.
    const Finished run = run_to_end(PROXY, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // For a refused value the message must be all of standard error, so a banner or log line
    // before it fails the test. For a parse error the usage text is expected too, and only
    // fragments are compared.
    if (c.status == 1) {
        EXPECT_EQ(run.err, c.message + "\n");
    } else {
        EXPECT_NE(run.err.find("Usage: quillmoor-proxy"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// Several values sit just past one particular check. ShortSecret has 31 digits, while NonHexSecret
// has the full 32 and fails only on its final "g". HugeBuffer would be 3000000 * 1024 = 3072000000
// bytes, more than a signed 32-bit integer holds. The "nan" rows matter because NaN compares false
// with any bound, so a plain "greater than the maximum" test would let it through.
INSTANTIATE_TEST_SUITE_P(
    Args, RefusedOptions,
    testing::Values(
        RefusedCase{"ShortSecret",
                    {"--secret", "0123456789abcdef0123456789abcde"},
                    1,
                    "Secret must be exactly 32 hex characters"},
        RefusedCase{"NonHexSecret",
                    {"--secret", "0123456789abcdef0123456789abcdeg"},
                    1,
                    "Secret must be valid hex"},
        RefusedCase{
            "DcIpWithoutColon", {"--dc-ip", "2"}, 1, "Invalid --dc-ip format '2', expected DC:IP"},
        RefusedCase{"DcIpBadAddress", {"--dc-ip=2:1.2.3.999"}, 1, "Invalid --dc-ip '2:1.2.3.999'"},
        RefusedCase{
            "NonAsciiFakeTlsDomain",
            {"--fake-tls-domain", "пример.рф"},
            1,
            "Fake TLS domain must be plain ASCII (write an international name in its xn-- form)"},
        RefusedCase{"UnknownOption", {"--bogus"}, 2, "error: "},
        RefusedCase{"PortNotANumber", {"--port", "abc"}, 2, "error: "},
        // Sizes that would overflow their byte counts, or a port no socket has.
        RefusedCase{"PortAbove65535", {"--port", "70000"}, 1, "--port must be between 1 and 65535"},
        RefusedCase{"HugeBuffer", {"--buf-kb", "3000000"}, 1, "--buf-kb must be at most 1048576"},
        RefusedCase{"HugePool", {"--pool-size", "1000"}, 1, "--pool-size must be at most 64"},
        RefusedCase{
            "HugeLogFile", {"--log-max-mb", "1e300"}, 1, "--log-max-mb must be at most 1048576"},
        RefusedCase{"LogFileSizeNotANumber",
                    {"--log-max-mb", "nan"},
                    1,
                    "--log-max-mb must be at most 1048576"},
        RefusedCase{
            "ManyBackups", {"--log-backups", "5000"}, 1, "--log-backups must be at most 1000"},
        // Below two seconds the kernel's whole-second probes could not keep the bound.
        RefusedCase{
            "ShortKeepalive", {"--keepalive", "1.5"}, 1, "--keepalive must be between 2 and 65534"},
        RefusedCase{"KeepaliveNotANumber",
                    {"--keepalive", "nan"},
                    1,
                    "--keepalive must be between 2 and 65534"}),
    [](const auto& info) { return std::string(info.param.name); });

// Help that was asked for goes to standard output with status 0, unlike the usage text after a
// parse error, which RefusedOptions looks for on standard error.
TEST(Help, ListsOptionsAndExitsZero) {
    const Finished run = run_to_end(PROXY, {"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* text :
         {"Telegram MTProto WebSocket Bridge Proxy", "--port PORT", "--dc-ip DC:IP",
          "Target IP for a DC, e.g. --dc-ip 2:149.154.167.220", "--fake-tls-domain DOMAIN",
          "--proxy-protocol", "-v,--verbose", "--version"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

// The variable is held to the same length rule as --secret and gives the same message, here for
// four digits.
TEST(Run, BadSecretFromTheEnvironmentIsRefused) {
    const Finished run = run_to_end(PROXY, {}, {"QUILLMOOR_PROXY_SECRET=0123"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Secret must be exactly 32 hex characters\n");
}

TEST(Version, PrintsNameAndVersionAndExitsZero) {
    const Finished run = run_to_end(PROXY, {"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "quillmoor-proxy " + std::string(proxy_version) + "\n");
    // Nothing on standard error means that no banner or log line was written on the way.
    EXPECT_EQ(run.err, "");
}

TEST(Run, PortAlreadyTakenFailsWithTheErrorOnStderr) {
    const std::vector<std::string> args = {"--pool-size", "0", "--no-cfproxy"};
    ChildProcess first(PROXY, args);
    // The first proxy must hold the port before the second tries, or the second could be the one
    // that gets it. Its banner serves as the sign for that.
    ASSERT_TRUE(first.wait_for_stderr("tg://proxy?"));
    const Finished second = run_to_end(PROXY, args);
    // The exact status is left open; the system's "Address already in use" text is what identifies
    // the cause.
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
}

}  // namespace
}  // namespace quillmoor::test
