// What comes before a client's MTProto traffic: an optional PROXY header, then
// either the plain 64-byte init or, with fake TLS on, the ClientHello and the
// init inside TLS records. Clients that fail fake-TLS admission are masked or
// redirected here and need only closing.
#pragma once

#include "client_stream.hpp"
#include "crypto.hpp"
#include "handshake.hpp"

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

// Nothing when the client is gone or has been dealt with (masked, redirected).
// Every read has a 10-second limit; a timeout throws
// std::system_error(asio::error::timed_out). `masking` is the fake-TLS domain,
// empty when fake TLS is off. Never closes `raw`.
asio::awaitable<std::optional<ClientInit>> _read_client_init(TcpStream& raw, ByteView secret,
                                                             std::string label,
                                                             std::string_view masking);

}  // namespace quillmoor
