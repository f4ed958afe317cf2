// The gateway's answer to the upgrade request, read as RawWebSocket::connect
// reads it: lines up to the first empty one, each stripped; anything but 101
// is turned into the refusal that the routing then acts on.
#include "fuzz_support.hpp"

#include "raw_websocket.hpp"
#include "text.hpp"

#include <string>
#include <vector>

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view response = fuzz::as_text({data, size});
    std::vector<std::string> lines;
    while (true) {
        const auto end = response.find('\n');
        const std::string_view line =
            response.substr(0, end == std::string_view::npos ? response.size() : end + 1);
        response.remove_prefix(line.size());
        if (line.empty() || line == "\r\n" || line == "\n") break;
        lines.emplace_back(strip(line));
    }

    const int status = lines.empty() ? 0 : status_code_of(lines.front());
    if (status == 101) return 0;

    const WsHandshakeError refused = refusal(lines);
    FUZZ_CHECK(refused.status_code == status);
    FUZZ_CHECK(refused.location.has_value() == refused.headers.contains("location"));
    for (const auto& [name, value] : refused.headers) {
        FUZZ_CHECK(name == lower_ascii(name));
        FUZZ_CHECK(name == strip(name) && value == strip(value));
    }
    if (refused.is_redirect()) FUZZ_CHECK(status >= 301 && status <= 308);
    FUZZ_CHECK(std::string(refused.what()).starts_with("HTTP "));
    return 0;
}
