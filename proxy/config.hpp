// The engine's settings record, the fixed tables of Telegram's data centres
// and gateway, proxy links and the two parsers of user input.
#pragma once

#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillmoor {

inline constexpr std::string_view proxy_version = QUILLMOOR_VERSION;

inline constexpr std::string_view GATEWAY_DOMAIN = "web.telegram.org";
inline constexpr std::string_view DEFAULT_GATEWAY_IP = "149.154.167.220";

// The TLS server name of fronted gateway connections: another name the
// gateway's certificate holds, so that the gateway names stay out of the handshake.
inline constexpr std::string_view FRONTING_HOST = "telegram.org";

// DC number -> address of that DC's own MTProto server.
extern const std::map<int, std::string> DC_DEFAULT_IPS;

inline constexpr int DEFAULT_PORT = 1443;
inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_BUFFER_SIZE = 256 * 1024;
inline constexpr int DEFAULT_POOL_SIZE = 4;

struct ProxyConfig {
    int port = DEFAULT_PORT;
    std::string host{DEFAULT_HOST};
    std::string secret = random_secret();
    std::map<int, std::string> dc_redirects = {{2, std::string(DEFAULT_GATEWAY_IP)},
                                               {4, std::string(DEFAULT_GATEWAY_IP)}};
    int buffer_size = DEFAULT_BUFFER_SIZE;
    int pool_size = DEFAULT_POOL_SIZE;
    bool fallback_cfproxy = true;
    std::vector<std::string> cfproxy_user_domains;
    std::vector<std::string> cfproxy_worker_domains;
    std::string fake_tls_domain;
    bool proxy_protocol = false;

    // 16 fresh random bytes as 32 lower-case hexadecimal digits.
    static std::string random_secret();
};

// What a user chooses, on the command line or in the tray's settings, before
// it is checked and turned into a ProxyConfig.
struct ProxyChoices {
    int port = DEFAULT_PORT;
    std::string host{DEFAULT_HOST};
    std::string secret;  // empty: a fresh random one
    std::vector<std::string> dc_ip = {"2:" + std::string(DEFAULT_GATEWAY_IP),
                                      "4:" + std::string(DEFAULT_GATEWAY_IP)};
    int buf_kb = DEFAULT_BUFFER_SIZE / 1024;
    int pool_size = DEFAULT_POOL_SIZE;
    bool cfproxy = true;
    std::vector<std::string> cfproxy_domains;
    std::vector<std::string> cfproxy_worker_domains;
    std::string fake_tls_domain;
    bool proxy_protocol = false;
};

// The values a number setting may take. Smaller sizes than a setting allows are
// raised to its least, as they always were; larger ones are refused rather than
// overflow a byte count or open connections without end.
struct SettingRange {
    const char* key;
    long long low;
    long long high;

    bool holds(long long value) const { return value >= low && value <= high; }
    // "between 1 and 65535", or "at most 64" where any small value is raised.
    std::string text() const;
};
inline constexpr SettingRange PORT_RANGE{"port", 1, 65535};
inline constexpr SettingRange BUF_KB_RANGE{"buf_kb", std::numeric_limits<int>::min(), 1024 * 1024};
inline constexpr SettingRange POOL_SIZE_RANGE{"pool_size", std::numeric_limits<int>::min(), 64};

class SettingRangeError : public std::invalid_argument {
public:
    SettingRangeError(const SettingRange& range, long long value);
    const SettingRange range;
    const long long value;
};

// The settings record for `choices`, sizes raised to their least; throws
// SettingRangeError for a number out of its range and DcIpError on the first bad
// `dc_ip` entry.
ProxyConfig build_proxy_config(const ProxyChoices& choices);

// The two gateway names of a DC in the order they are tried.
std::vector<std::string> ws_domains(int dc, bool is_media);

// The name a Cloudflare-proxied `domain` serves DC `dc` under: kws2.example.com.
std::string cfproxy_host(int dc, std::string_view domain);

// The host to write into proxy links: the outward interface's address for
// "0.0.0.0", the host itself otherwise.
std::string get_link_host(const std::string& host);

std::string dd_link(const std::string& link_host, int port, const std::string& secret);
std::string ee_link(const std::string& link_host, int port, const std::string& secret,
                    std::string_view fake_tls_domain);

// Splits text (or every text of a list) at commas, semicolons and blanks and
// drops repeats regardless of case; any other JSON value gives an empty list.
std::vector<std::string> coerce_domain_list(const nlohmann::json& value);
std::vector<std::string> coerce_domain_list(const std::vector<std::string>& values);

class DcIpError : public std::invalid_argument {
public:
    DcIpError(const std::string& message, std::string entry, std::string kind)
        : std::invalid_argument(message), entry(std::move(entry)), kind(std::move(kind)) {}
    std::string entry;
    std::string kind;  // "format" or "invalid"
};

// "DC:IP" entries -> DC number -> address text; throws DcIpError on the first bad entry.
// `option` names the entries in the messages of the errors.
std::map<int, std::string> parse_dc_ip_list(const std::vector<std::string>& entries,
                                            std::string_view option = "--dc-ip");

bool is_plain_ascii(std::string_view text);

}  // namespace quillmoor
