// The HTTP side of the gateway's upgrade: parsing the request, checking it
// as a WebSocket upgrade, and the answers it can get.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::peers {

inline constexpr std::size_t max_request_head_size = 64 * 1024;

struct UpgradeRequest {
    std::string line;
    std::string path;
    std::map<std::string, std::string> headers;

    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// `head` is the request up to and including its empty line.
UpgradeRequest parse_request(std::string_view head);
std::vector<std::string> request_violations(const UpgradeRequest& request);

// A 101 answer whose Sec-WebSocket-Accept proves the request's key, or is `accept`.
std::string switching_protocols(const UpgradeRequest& request);
std::string switching_protocols(const UpgradeRequest& request, std::string_view accept);
// A refusal with `status` (code and reason) and any `extra_headers`, each ended by CR LF.
std::string refusal(std::string_view status, std::string_view extra_headers);

}  // namespace quillmoor::peers
