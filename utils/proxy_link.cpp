/*
 * Builds the link from the settings in one place, so that its address is get_link_host's answer,
 * which can differ from the listening host.
 */
#include "proxy_link.hpp"

#include "config.hpp"
#include "logging.hpp"

namespace quillmoor {

ProxyLinkParts proxy_link_parts(const TraySettings& cfg) {
    return {get_link_host(cfg.host), cfg.port, cfg.secret};
}

std::string tg_proxy_url(const TraySettings& cfg) {
    const auto parts = proxy_link_parts(cfg);
    return dd_link(parts.link_host, parts.port, parts.secret);
}

std::string masked_link(const std::string& link, const TraySettings& cfg) {
    return masked_text(link, cfg.secret);
}

}  // namespace quillmoor
