/*
 * Turns what a user typed into the engine's settings record, and builds the gateway names and
 * proxy links that go with it. Number ranges are checked first, then the address entries and
 * domain lists are parsed, so a bad value throws before a record is returned. The parsers treat
 * bad input differently: a malformed DC entry is an error, while a JSON value of the wrong type in
 * a domain list is skipped.
 */
#include "config.hpp"

#include "crypto.hpp"
#include "text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

namespace quillmoor {

const std::map<int, std::string> DC_DEFAULT_IPS = {
    {1, "149.154.175.50"}, {2, "149.154.167.51"}, {3, "149.154.175.100"},
    {4, "149.154.167.91"}, {5, "149.154.171.5"},  {203, "91.105.192.100"},
};

std::string ProxyConfig::random_secret() {
    return to_hex(random_bytes(16));
}

namespace {

std::string kws_label(int dc) {
    return "kws" + std::to_string(dc);
}

}  // namespace

std::vector<std::string> ws_domains(int dc, bool is_media) {
    // DC 203 goes by DC 2's gateway names: kws2.web.telegram.org, then kws2-1.web.telegram.org.
    // cfproxy_host makes no such change and writes kws203.
    const int named_dc = dc == 203 ? 2 : dc;
    const std::string primary = kws_label(named_dc);
    std::vector<std::string> names = {primary + "." + std::string(GATEWAY_DOMAIN),
                                      primary + "-1." + std::string(GATEWAY_DOMAIN)};
    // Media connections try the "-1" name first; the set of names stays the same.
    if (is_media) std::swap(names[0], names[1]);
    return names;
}

std::string cfproxy_host(int dc, std::string_view domain) {
    return kws_label(dc) + "." + std::string(domain);
}

namespace {

// Connecting a UDP socket sends nothing; it only makes the kernel pick the
// interface that would carry outward traffic.
constexpr const char* OUTWARD_PROBE_ADDRESS = "1.1.1.1";

// Asks the kernel which local address a connected UDP socket was given. If a step fails, the
// loopback address is returned instead, so the caller gets a usable text and no error.
std::string outward_interface_address() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return "127.0.0.1";
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    ::inet_pton(AF_INET, OUTWARD_PROBE_ADDRESS, &target.sin_addr);
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    // Preset to the fallback, which stays in place when connect or getsockname fails and inet_ntop
    // is therefore not reached.
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    ::close(fd);
    return text;
}

}  // namespace

std::string get_link_host(const std::string& host) {
    return host == "0.0.0.0" ? outward_interface_address() : host;
}

std::string dd_link(const std::string& link_host, int port, const std::string& secret) {
    return "tg://proxy?server=" + link_host + "&port=" + std::to_string(port) + "&secret=dd" +
           secret;
}

std::string ee_link(const std::string& link_host, int port, const std::string& secret,
                    std::string_view fake_tls_domain) {
    // The domain follows the secret as the hexadecimal form of its bytes: "ab" adds 6162.
    return "tg://proxy?server=" + link_host + "&port=" + std::to_string(port) + "&secret=ee" +
           secret + to_hex(as_bytes(fake_tls_domain));
}

namespace {

void split_domains_into(std::string_view text, std::vector<std::string>& pieces) {
    std::string piece;
    for (char c : text) {
        // isspace is undefined for negative values, which a plain char may hold for non-ASCII
        // bytes, hence the cast.
        if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // A moved-from string has unspecified contents, so it is cleared before the next piece
            // is collected.
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
}

// Compares in lower case but keeps the first spelling and the order of the input: "B.com, a.com,
// b.com" gives "B.com" and "a.com".
std::vector<std::string> without_repeats(std::vector<std::string> pieces) {
    std::set<std::string> seen;
    std::vector<std::string> kept;
    for (auto& piece : pieces)
        if (seen.insert(lower_ascii(piece)).second) kept.push_back(std::move(piece));
    return kept;
}

}  // namespace

std::vector<std::string> coerce_domain_list(const std::vector<std::string>& values) {
    std::vector<std::string> pieces;
    for (const auto& value : values) split_domains_into(value, pieces);
    return without_repeats(std::move(pieces));
}

std::vector<std::string> coerce_domain_list(const nlohmann::json& value) {
    std::vector<std::string> texts;
    if (value.is_string()) {
        texts.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        // Elements that are not strings are passed over; the strings around them still count.
        for (const auto& element : value)
            if (element.is_string()) texts.push_back(element.get<std::string>());
    }
    return coerce_domain_list(texts);
}

namespace {

// Accepts blanks around the number and one leading plus sign. `dc` is meaningful only when the
// result is true.
bool parse_dc_number(std::string_view text, int& dc) {
    text = strip(text);
    // from_chars does not take a plus sign, so it is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), dc);
    // The whole text must be used up: "2x" parses as 2 but stops before the x, and is refused.
    return error == std::errc() && end == text.data() + text.size();
}

// inet_aton also takes short forms such as "127.1", and parse_dc_ip_list stores the text as it was
// written.
bool is_inet_aton_address(const std::string& text) {
    in_addr address{};
    return ::inet_aton(text.c_str(), &address) != 0;
}

}  // namespace

std::map<int, std::string> parse_dc_ip_list(const std::vector<std::string>& entries,
                                            std::string_view option) {
    std::map<int, std::string> redirects;
    for (const auto& entry : entries) {
        // Splits at the first colon; a later one stays in the address part and makes the address
        // check fail.
        const auto colon = entry.find(':');
        if (colon == std::string::npos)
            throw DcIpError(
                "Invalid " + std::string(option) + " format '" + entry + "', expected DC:IP", entry,
                "format");
        int dc = 0;
        const std::string address = entry.substr(colon + 1);
        if (!parse_dc_number(std::string_view(entry).substr(0, colon), dc) ||
            !is_inet_aton_address(address))
            throw DcIpError("Invalid " + std::string(option) + " '" + entry + "'", entry,
                            "invalid");
        // When a DC is given twice, the last entry wins.
        redirects[dc] = address;
    }
    return redirects;
}

std::string SettingRange::text() const {
    // A lower bound of INT_MIN marks a setting whose small values are raised later, so the message
    // names only the upper bound.
    if (low == std::numeric_limits<int>::min()) return "at most " + std::to_string(high);
    return "between " + std::to_string(low) + " and " + std::to_string(high);
}

// Keeps its own copy of the range, so a handler can read the key and bounds after the throwing
// code has gone; the key itself is a pointer and must outlive the error.
SettingRangeError::SettingRangeError(const SettingRange& range, long long value)
    : std::invalid_argument(std::string(range.key) + " must be " + range.text() + ", not " +
                            std::to_string(value)),
      range(range),
      value(value) {}

namespace {

void check(const SettingRange& range, long long value) {
    if (!range.holds(value)) throw SettingRangeError(range, value);
}

}  // namespace

ProxyConfig build_proxy_config(const ProxyChoices& choices) {
    check(PORT_RANGE, choices.port);
    check(BUF_KB_RANGE, choices.buf_kb);
    check(POOL_SIZE_RANGE, choices.pool_size);
    ProxyConfig c;
    c.port = choices.port;
    c.host = choices.host;
    // An empty choice leaves the random secret that the record's default initializer has already
    // made.
    if (!choices.secret.empty()) c.secret = choices.secret;
    // Replaces the default redirects altogether: an empty list leaves no DC with a gateway.
    c.dc_redirects = parse_dc_ip_list(choices.dc_ip);
    // A choice of 1 gives 4096 bytes. The largest allowed, 1048576, gives 2^30, which still fits
    // an int; raising BUF_KB_RANGE could overflow here.
    c.buffer_size = std::max(4, choices.buf_kb) * 1024;
    c.pool_size = std::max(0, choices.pool_size);
    c.fallback_cfproxy = choices.cfproxy;
    c.cfproxy_user_domains = coerce_domain_list(choices.cfproxy_domains);
    c.cfproxy_worker_domains = coerce_domain_list(choices.cfproxy_worker_domains);
    c.fake_tls_domain = strip(choices.fake_tls_domain);
    c.proxy_protocol = choices.proxy_protocol;
    return c;
}

// An empty text counts as ASCII.
bool is_plain_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace quillmoor
