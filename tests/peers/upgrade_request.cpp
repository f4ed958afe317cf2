/*
 * Parses the head of an HTTP upgrade request, lists what is wrong with it as a WebSocket
 * handshake, and builds the replies. parse_request lower-cases header names, and the checks and
 * response builders look them up in that form. Parsing itself rejects nothing; faults come out as
 * text from request_violations.
 */
#include "upgrade_request.hpp"

#include "gateway_script.hpp"
#include "websocket_frames.hpp"

namespace quillmoor::peers {

namespace {

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// Finds `token` anywhere in the value, so "keep-alive, Upgrade" contains "upgrade". Only the value
// is lower-cased, so the token must be passed in lower case.
bool contains_token(const std::string& value, std::string_view token) {
    return ascii_lower(value).find(token) != std::string::npos;
}

}  // namespace

UpgradeRequest parse_request(std::string_view head) {
    UpgradeRequest request;
    std::size_t start = 0;
    // Only lines ended by CRLF are seen; text after the last one is ignored.
    for (std::size_t end; (end = head.find("\r\n", start)) != std::string_view::npos;
         start = end + 2) {
        const std::string_view line = head.substr(start, end - start);
        if (request.line.empty()) {
            request.line = line;
            // In "GET /chat HTTP/1.1" the path starts at 4 and the next space is at 9, which gives
            // 5 characters. Without any space, npos + 1 wraps to 0 and the whole line becomes the
            // path.
            const auto path_start = line.find(' ') + 1;
            request.path = line.substr(path_start, line.find(' ', path_start) - path_start);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // A repeated header overwrites the earlier value. The blank line that ends the head
            // has no colon and adds nothing.
            request.headers[ascii_lower(trim(line.substr(0, colon)))] =
                trim(line.substr(colon + 1));
        }
    }
    return request;
}

// Goes through all the checks without stopping at the first failure, so one bad request can yield
// several entries.
std::vector<std::string> request_violations(const UpgradeRequest& request) {
    std::vector<std::string> violations;
    if (!request.line.starts_with("GET ") || !request.line.ends_with(" HTTP/1.1"))
        violations.push_back("request line is not a GET over HTTP/1.1: " + request.line);
    if (request.header("host").empty()) violations.push_back("request has no Host header");
    if (!contains_token(request.header("upgrade"), "websocket"))
        violations.push_back("request does not ask to upgrade to websocket");
    if (!contains_token(request.header("connection"), "upgrade"))
        violations.push_back("request Connection header lacks Upgrade");
    if (request.header("sec-websocket-version") != "13")
        violations.push_back("request Sec-WebSocket-Version is not 13");
    // Base64 turns 16 bytes into 24 characters, padding included. Only the length is compared; the
    // key is not decoded.
    if (request.header("sec-websocket-key").size() != 24)
        violations.push_back("request Sec-WebSocket-Key is not 16 bytes in Base64");
    return violations;
}

std::string switching_protocols(const UpgradeRequest& request) {
    return switching_protocols(request, websocket_accept(request.header("sec-websocket-key")));
}

// `accept` goes into the response as given, so a caller can also answer with a value that does not
// match the key.
std::string switching_protocols(const UpgradeRequest& request, std::string_view accept) {
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept) + "\r\n";
    // The subprotocol is named only if the client offered it, as a WebSocket client must fail the
    // connection on one it did not ask for.
    if (contains_token(request.header("sec-websocket-protocol"), "binary"))
        response += "Sec-WebSocket-Protocol: binary\r\n";
    return response + "\r\n";
}

// `extra_headers` is pasted in as it is, so it must be empty or end each header with CRLF;
// otherwise Content-Length would run into its last line.
std::string refusal(std::string_view status, std::string_view extra_headers) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra_headers) +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace quillmoor::peers
