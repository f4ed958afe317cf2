// The two parsers of user input: parse_dc_ip_list on the input's lines, and
// coerce_domain_list on the same lines and on the input read as JSON; then
// the settings record built from them as the command line does.
#include "fuzz_support.hpp"

#include "config.hpp"
#include "text.hpp"

#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

using namespace quillmoor;

namespace {

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Both clamps matter when the last line has no newline: find() returns npos, and
// remove_prefix must not go past the end.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// Holds a parsed list to its rules: no empty names, no separators or whitespace left inside one,
// and no repeats when ASCII case is ignored, so "A.com" beside "a.com" fails.
void check_domain_list(const std::vector<std::string>& domains) {
    std::set<std::string> seen;
    for (const std::string& domain : domains) {
        FUZZ_CHECK(!domain.empty());
        // isspace is undefined for negative values, which bytes from 0x80 up become where char is
        // signed, hence the cast.
        for (const char c : domain)
            FUZZ_CHECK(c != ',' && c != ';' && !std::isspace(static_cast<unsigned char>(c)));
        FUZZ_CHECK(seen.insert(lower_ascii(domain)).second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text({data, size});
    const std::vector<std::string> entries = lines_of(text);

    // DcIpError is the only accepted refusal, and it must quote one of the input lines unchanged;
    // any other exception escapes and counts as a finding.
    try {
        const std::map<int, std::string> redirects = parse_dc_ip_list(entries);
        FUZZ_CHECK(redirects.size() <= entries.size());
    } catch (const DcIpError& error) {
        FUZZ_CHECK(error.kind == "format" || error.kind == "invalid");
        FUZZ_CHECK(std::find(entries.begin(), entries.end(), error.entry) != entries.end());
    }

    check_domain_list(coerce_domain_list(entries));
    // With exceptions turned off, malformed JSON comes back as a discarded value; well-formed JSON
    // of any shape goes on to the parser.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_discarded()) check_domain_list(coerce_domain_list(json));

    ProxyChoices choices;
    choices.secret = "00112233445566778899aabbccddeeff";
    choices.dc_ip = entries;
    choices.cfproxy_domains = entries;
    // The whole input as a single entry, so that newlines reach the parser inside an entry, which
    // the split lines never allow.
    choices.cfproxy_worker_domains = {std::string(text)};
    choices.fake_tls_domain = std::string(text);
    try {
        const ProxyConfig config = build_proxy_config(choices);
        check_domain_list(config.cfproxy_user_domains);
        check_domain_list(config.cfproxy_worker_domains);
        FUZZ_CHECK(config.fake_tls_domain == strip(text));
        // The links are discarded: the calls only have to finish without throwing anything but
        // DcIpError.
        dd_link("127.0.0.1", config.port, config.secret);
        ee_link("127.0.0.1", config.port, config.secret, config.fake_tls_domain);
    } catch (const DcIpError&) {
        // The same entries parse_dc_ip_list refused above.
    }
    is_plain_ascii(text);
    return 0;
}
