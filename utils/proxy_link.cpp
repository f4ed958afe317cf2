#include "proxy_link.hpp"

#include "config.hpp"
#include "logging.hpp"

namespace quillmoor {

ProxyLinkParts proxy_link_parts(const TrayConfig& cfg) {
    return {get_link_host(setting<std::string>(cfg, "host")), setting<int>(cfg, "port"),
            setting<std::string>(cfg, "secret")};
}

std::string tg_proxy_url(const TrayConfig& cfg) {
    const auto parts = proxy_link_parts(cfg);
    return dd_link(parts.link_host, parts.port, parts.secret);
}

std::string masked_link(const std::string& link, const TrayConfig& cfg) {
    return masked_text(link, setting<std::string>(cfg, "secret"));
}

}  // namespace quillmoor
