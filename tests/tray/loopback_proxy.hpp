// Engine control for tests: every address an engine could reach is on loopback, no
// restart waits long and no help page is opened.
#pragma once

#include <chrono>
#include <string>

#include "proxy_control.hpp"

namespace quillmoor::test {

inline ProxyControl::Options loopback_proxy_options(
    std::chrono::milliseconds restart_pause = std::chrono::milliseconds(100)) {
    ProxyControl::Options options;
    for (auto& [dc, address] : options.engine.endpoints.dc_addresses) address = "127.0.0.50";
    options.engine.endpoints.cfproxy_domains_url = "https://127.0.0.1:9/cfproxy-domains.txt";
    options.engine.endpoints.pinned_hosts.clear();
    options.restart_pause = restart_pause;
    options.open_page = [](const std::string&) {};
    return options;
}

}  // namespace quillmoor::test
