// How the test gateway behaves towards one connection: first how it answers
// the upgrade request, then, once upgraded, what it does with the session.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "peer_crypto.hpp"

namespace quillmoor::peers {

// Answers to the upgrade request.
struct Accept {};  // 101 Switching Protocols with the key's proof, then the session script
struct Redirect {
    std::string location;
};                    // 302 Found with this Location
struct Forbidden {};  // 403 Forbidden
struct Stall {};      // never answers
struct Refuse {};     // closes the TCP connection at once
struct Trickle {      // the 101 status line, then one header line every `interval`, never the end
    std::chrono::milliseconds interval{100};
};
struct WrongAccept {
};  // 101 whose Sec-WebSocket-Accept proves another key, then the session script
using UpgradeAnswer =
    std::variant<Accept, Redirect, Forbidden, Stall, Refuse, Trickle, WrongAccept>;

// Session scripts after 101. Every one echoes each data message until its
// moment comes; `messages` counts the data messages after the relay init.
struct Echo {};
struct CloseAfter {  // sends a close frame with `code`
    std::size_t messages = 0;
    std::uint16_t code = 1000;
};
struct PingFirst {  // pings right after 101 and records the pong
    Bytes payload{'q', 'u', 'i', 'l', 'l', 'm', 'o', 'o', 'r'};
};
struct BreakMidFrame {  // writes half a frame, then resets the TCP connection
    std::size_t messages = 0;
};
struct OversizeFrame {  // announces a frame of more than 16 MiB and sends only a little of it
    std::size_t messages = 0;
};
struct StopReading {};  // after 101 reads nothing more, as a gateway that hangs
struct Discard {};      // records every data message and echoes none: one-way bulk traffic
// Echoes the first data message, sends `packets` packets of `payload_size`
// bytes each (a multiple of 4 for abridged sessions), then goes on echoing.
struct Flood {
    std::size_t packets = 0;
    std::size_t payload_size = 0;
};
// Echoes each data message as `pieces` frames (at least two): a binary one
// without FIN, then continuations, with a ping after the first.
struct Fragment {
    std::size_t pieces = 3;
};
struct MaskedFrame {  // sends one masked data frame holding a packet, then echoes on
    std::size_t messages = 0;
};
struct OversizePing {  // sends a ping of 126 bytes, over the limit of control frames, then echoes
                       // on
    std::size_t messages = 0;
};
// Echoes until `after` has passed since 101, then ends the TCP connection
// cleanly (FIN, with neither close frame nor TLS close), as an idle gateway
// dropping a pooled connection does.
struct Hangup {
    std::chrono::milliseconds after{0};
};
struct GoSilent {  // then reads and writes nothing more, the TCP connection left open
    std::size_t messages = 0;
};
struct ResetAfter {  // then resets the TCP connection
    std::size_t messages = 0;
};
using SessionScript =
    std::variant<Echo, CloseAfter, PingFirst, BreakMidFrame, OversizeFrame, StopReading, Discard,
                 Flood, Fragment, MaskedFrame, OversizePing, Hangup, GoSilent, ResetAfter>;

struct Behaviour {
    UpgradeAnswer answer = Accept{};
    SessionScript session = Echo{};
};

// Host names are matched in this form.
std::string ascii_lower(std::string_view text);

}  // namespace quillmoor::peers
