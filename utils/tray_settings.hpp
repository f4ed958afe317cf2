// The tray settings, typed: what config.json holds, read once into fields and written
// back whole, unknown keys and values the program cannot use included.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmoor {

// The settings file's map: members keep their order, unknown keys included.
using TrayConfig = nlohmann::ordered_json;

class TraySettings {
public:
    int port = 0;
    std::string host;
    std::vector<std::string> dc_ip;
    bool verbose = false;
    bool check_updates = false;
    double log_max_mb = 0;
    int buf_kb = 0;
    int pool_size = 0;
    bool cfproxy = false;
    std::vector<std::string> cfproxy_user_domain;  // as coerce_domain_list gives them
    std::vector<std::string> cfproxy_worker_domain;
    int ws_keepalive_interval = 0;
    std::string secret;
    std::string language;
    std::string appearance;

    // The settings of `map`. A key that is missing, of the wrong kind or out of its range
    // gives its field default_config()'s value; the map's own value is still what
    // to_json() writes while the field keeps that value.
    static TraySettings from_json(TrayConfig map);

    // The map as read, in its order and with the keys it does not know, each field that
    // was changed since written over its key; fields whose key it lacks come last.
    TrayConfig to_json() const;

    // Calls visit(key, member) for every setting, in the file's default order.
    template <typename Visit>
    static void for_each_field(Visit&& visit) {
        visit("port", &TraySettings::port);
        visit("host", &TraySettings::host);
        visit("dc_ip", &TraySettings::dc_ip);
        visit("verbose", &TraySettings::verbose);
        visit("check_updates", &TraySettings::check_updates);
        visit("log_max_mb", &TraySettings::log_max_mb);
        visit("buf_kb", &TraySettings::buf_kb);
        visit("pool_size", &TraySettings::pool_size);
        visit("cfproxy", &TraySettings::cfproxy);
        visit("cfproxy_user_domain", &TraySettings::cfproxy_user_domain);
        visit("cfproxy_worker_domain", &TraySettings::cfproxy_worker_domain);
        visit("ws_keepalive_interval", &TraySettings::ws_keepalive_interval);
        visit("secret", &TraySettings::secret);
        visit("language", &TraySettings::language);
        visit("appearance", &TraySettings::appearance);
    }

    // Equal when they would write the same file.
    friend bool operator==(const TraySettings& a, const TraySettings& b) {
        return a.to_json() == b.to_json();
    }

private:
    friend TraySettings default_tray_config();
    // default_config() itself is made from a complete map, with the fixed defaults to fall back on.
    static TraySettings from_json(TrayConfig map, const TraySettings& fallback);

    TrayConfig read_ = TrayConfig::object();
};

// Whether setting `key` takes any value and makes a domain list of it (coerce_domain_list).
bool is_domain_list(std::string_view key);

}  // namespace quillmoor
