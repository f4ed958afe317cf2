// The opening handshake that the gateway routes, the Worker routes and the
// settings window's probes all send: its bytes are what the servers judge.
#include "raw_websocket.hpp"

#include <gtest/gtest.h>

namespace quillmoor {
namespace {

TEST(UpgradeRequest, CarriesPathHostAndKeyInItsFixedHeaders) {
    EXPECT_EQ(upgrade_request("/apiws?dst=149.154.175.50&dc=1&media=0", "w1.worker.test",
                              "dGhlIHNhbXBsZSBub25jZQ=="),
              "GET /apiws?dst=149.154.175.50&dc=1&media=0 HTTP/1.1\r\n"
              "Host: w1.worker.test\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: binary\r\n"
              "\r\n");
}

}  // namespace
}  // namespace quillmoor
