// The tray's proxy link and the three values it is made of.
#pragma once

#include <string>

#include "default_config.hpp"

namespace quillmoor {

struct ProxyLinkParts {
    std::string link_host;  // the address a client dials: never 0.0.0.0
    int port;
    std::string secret;  // 32 hexadecimal digits
};

// host, port and secret of `cfg`, the host as a link names it.
ProxyLinkParts proxy_link_parts(const TraySettings& cfg);

// The padded-intermediate ("dd") link of `cfg`; the tray never builds the "ee" form.
std::string tg_proxy_url(const TraySettings& cfg);

// `link` with the secret of `cfg` standing as the mask, for the log.
std::string masked_link(const std::string& link, const TraySettings& cfg);

}  // namespace quillmoor
