// What comes before a client's MTProto traffic: an optional PROXY header, then
// either the plain 64-byte init or, with fake TLS on, the ClientHello and the
// init inside TLS records. Clients that fail fake-TLS admission are masked or
// redirected here and need only closing.
#pragma once

#include "client_stream.hpp"
#include "clock_skew.hpp"
#include "crypto.hpp"
#include "fake_tls.hpp"
#include "handshake.hpp"
#include "replay_guard.hpp"
#include "timeout.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quillmoor {

struct ClientInit {
    Init init{};
    std::unique_ptr<ClientStream> fake_tls;  // null for a plain client
    std::string label;                       // a PROXY header may have changed it

    // Where the client's traffic goes on: its fake-TLS stream, or `raw` itself.
    ClientStream& stream(ClientStream& raw) { return fake_tls ? *fake_tls : raw; }
};

struct IntakeRules {
    bool proxy_protocol = false;
    std::string masking;       // the fake-TLS domain; empty when fake TLS is off
    Seconds read_timeout{10};  // each read
    MaskingRelay masking_relay;
    // Fake-TLS clients with the right secret and a wrong clock are warned of here.
    ClockSkewWarnings* skew_warnings = nullptr;
    // A verified ClientHello seen before goes to masking.
    ReplayGuard* replays = nullptr;
    double now = 0;  // monotonic seconds, for the warnings
};

// Nothing when the client is gone or has been dealt with (masked, redirected).
// A read that outlasts its limit throws DeadlineExpired. Never closes `raw`.
asio::awaitable<std::optional<ClientInit>> read_client_init(TcpStream& raw, ByteView secret,
                                                            std::string label,
                                                            const IntakeRules& rules);

}  // namespace quillmoor
