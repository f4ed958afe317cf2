// Plays the proxy's WebSocket client towards the test gateway, so the
// gateway's own checks can be tested without the proxy.
#pragma once

#include <chrono>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "obfuscated_init.hpp"
#include "test_gateway.hpp"
#include "websocket_frames.hpp"

namespace quillmoor::peers::self_test {

using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `body(io)` on a private io_context until it ends; a body still running
// after `timeout` fails the test.
template <class Body>
void drive(Body body, std::chrono::milliseconds timeout = 10s) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(io), [&](std::exception_ptr error) {
        done = true;
        failure = std::move(error);
    });
    io.run_for(timeout);
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("the exchange with the gateway did not finish in time");
}

// A gateway on a free port of `addresses`, so tests need not own port 443.
inline GatewayOptions any_port(std::vector<std::string> addresses = {"127.0.0.1"}) {
    GatewayOptions options;
    options.addresses = std::move(addresses);
    options.port = 0;
    return options;
}

struct ReceivedFrame {
    FrameHeader header;
    Bytes payload;
};

class GatewayDriver {
public:
    GatewayDriver(asio::io_context& io, asio::ssl::context& tls) : stream_(io, tls) {}

    // TCP and TLS to `address`, presenting `host` as server name and checking the certificate
    // against it.
    awaitable<void> connect(std::uint16_t port, const std::string& host,
                            const std::string& address = "127.0.0.1") {
        host_ = host;
        co_await stream_.lowest_layer().async_connect({asio::ip::make_address(address), port},
                                                      use_awaitable);
        SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
        stream_.set_verify_callback(asio::ssl::host_name_verification(host));
        co_await stream_.async_handshake(asio::ssl::stream_base::client, use_awaitable);
    }

    awaitable<void> request_upgrade() {
        key_ = base64(random_bytes(16));
        co_await write(to_bytes("GET /apiws HTTP/1.1\r\nHost: " + host_ +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " +
                                key_ +
                                "\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Protocol: binary\r\n\r\n"));
    }

    // The response head; empty when the gateway closed first, nothing when it
    // said nothing within `wait`.
    awaitable<std::optional<std::string>> upgrade(std::chrono::milliseconds wait = 3s) {
        co_await request_upgrade();
        asio::steady_timer timer(stream_.get_executor(), wait);
        auto answer = co_await (read_head() || timer.async_wait(use_awaitable));
        if (answer.index() == 1) co_return std::nullopt;
        co_return std::get<0>(answer);
    }

    const std::string& key() const { return key_; }

    awaitable<void> send(Opcode opcode, ByteView payload,
                         std::optional<FrameMask> mask = random_mask()) {
        co_await write(encode_frame(opcode, payload, mask));
    }

    awaitable<void> write(ByteView bytes) {
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                   use_awaitable);
    }

    awaitable<FrameHeader> receive_header() {
        auto header = parse_frame_header(in_);
        while (!header) {
            co_await read_more();
            header = parse_frame_header(in_);
        }
        co_return *header;
    }

    awaitable<ReceivedFrame> receive() {
        const FrameHeader header = co_await receive_header();
        const std::size_t size = header.header_size + header.payload_size;
        while (in_.size() < size) co_await read_more();
        ReceivedFrame frame{header,
                            Bytes(in_.begin() + static_cast<std::ptrdiff_t>(header.header_size),
                                  in_.begin() + static_cast<std::ptrdiff_t>(size))};
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(size));
        co_return frame;
    }

    // The next line of the answer, its line end included, without waiting for the head's end.
    awaitable<std::string> read_line() {
        std::string line(in_.begin(), in_.end());
        const std::size_t size = co_await asio::async_read_until(
            stream_, asio::dynamic_buffer(line), "\r\n", use_awaitable);
        in_.assign(line.begin() + static_cast<std::ptrdiff_t>(size), line.end());
        line.resize(size);
        co_return line;
    }

private:
    awaitable<std::string> read_head() {
        std::string head;
        auto [error, size] =
            co_await asio::async_read_until(stream_, asio::dynamic_buffer(head), "\r\n\r\n",
                                            asio::experimental::as_tuple(use_awaitable));
        if (error) co_return std::string();
        in_.assign(head.begin() + static_cast<std::ptrdiff_t>(size), head.end());
        head.resize(size);
        co_return head;
    }

    awaitable<void> read_more() {
        Bytes chunk(64 * 1024);
        const std::size_t count =
            co_await stream_.async_read_some(asio::buffer(chunk), use_awaitable);
        in_.insert(in_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    }

    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    std::string host_;
    std::string key_;
    Bytes in_;
};

// The relay's side of one upgraded connection: its init, and the two streams it sets up.
struct RelaySide {
    explicit RelaySide(Transport transport, std::int16_t dc_index = 2)
        : transport(transport), init(make_relay_init(tag_of(transport), dc_index)) {}

    Bytes encrypt(ByteView plain) { return init.streams.forward.apply(plain); }
    Bytes decrypt(ByteView cipher) { return init.streams.backward.apply(cipher); }

    Transport transport;
    MadeInit init;
};

}  // namespace quillmoor::peers::self_test
