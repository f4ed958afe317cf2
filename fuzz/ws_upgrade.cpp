// The gateway's answer to the upgrade request, taken in by UpgradeResponse
// as RawWebSocket::connect takes it: in the pieces the stream delivers, up to
// the empty line that ends the head, within its size limit; then judged as an
// upgrade asked for with RFC 6455's example key (the dictionary holds its
// proof), or turned into the refusal that the routing acts on.
//
// Input: a byte for the size of the pieces (0: all at once), then the bytes
// the gateway sends; the stream ends after them.
#include "fuzz_support.hpp"

#include "raw_websocket.hpp"
#include "text.hpp"

#include <stdexcept>
#include <string>
#include <vector>

using namespace quillmoor;
using quillmoor::fuzz::Input;

namespace {

constexpr std::string_view KEY = "dGhlIHNhbXBsZSBub25jZQ==";

struct Outcome {
    UpgradeResponse response;
    bool too_long = false;
    Bytes after_head;  // what the stream delivered past the head
};

Outcome take_in(ByteView bytes, std::size_t piece) {
    Outcome outcome;
    Bytes received;
    std::size_t at = 0;
    try {
        while (!outcome.response.complete()) {
            if (at == bytes.size()) {
                outcome.response.end(received);
                break;
            }
            const std::size_t n = piece ? std::min(piece, bytes.size() - at) : bytes.size() - at;
            received.insert(received.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            outcome.response.take(received);
        }
    } catch (const std::length_error&) {
        outcome.too_long = true;
    }
    FUZZ_CHECK(outcome.response.size() <= UpgradeResponse::MAX_SIZE);
    outcome.after_head = std::move(received);
    outcome.after_head.insert(outcome.after_head.end(),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return outcome;
}

void check_judgement(const UpgradeResponse& response) {
    const std::vector<std::string>& lines = response.lines();
    const int status = lines.empty() ? 0 : status_code_of(lines.front());
    try {
        response.check_upgrade(KEY);
        FUZZ_CHECK(status == 101);
        FUZZ_CHECK(refusal(lines).headers.at("sec-websocket-accept") == websocket_accept(KEY));
    } catch (const WsHandshakeError& refused) {
        FUZZ_CHECK(refused.status_code == status);
        FUZZ_CHECK(refused.location.has_value() == refused.headers.contains("location"));
        for (const auto& [name, value] : refused.headers) {
            FUZZ_CHECK(name == lower_ascii(name));
            FUZZ_CHECK(name == strip(name) && value == strip(value));
        }
        if (refused.is_redirect()) FUZZ_CHECK(status >= 301 && status <= 308);
        FUZZ_CHECK(std::string(refused.what()).starts_with("HTTP "));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::size_t piece = in.byte();
    const ByteView bytes = in.rest();

    const Outcome pieces = take_in(bytes, piece);
    const Outcome whole = take_in(bytes, 0);
    // How the stream cuts the answer changes nothing.
    FUZZ_CHECK(pieces.too_long == whole.too_long);
    FUZZ_CHECK(pieces.response.lines() == whole.response.lines());
    if (whole.too_long) {
        FUZZ_CHECK(bytes.size() >= UpgradeResponse::MAX_SIZE);
        return 0;
    }
    FUZZ_CHECK(pieces.after_head == whole.after_head);
    // The head is the front of the stream; everything after it stays for the frames.
    const std::size_t head_size = whole.response.size();
    FUZZ_CHECK(head_size + whole.after_head.size() == bytes.size());
    FUZZ_CHECK(std::equal(whole.after_head.begin(), whole.after_head.end(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(head_size)));
    for (const std::string& line : whole.response.lines())
        FUZZ_CHECK(line.find('\n') == std::string::npos);

    check_judgement(whole.response);
    return 0;
}
