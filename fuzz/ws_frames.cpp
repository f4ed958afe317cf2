// The WebSocket frame reader, RawWebSocket::recv, over a real TLS connection
// on a socket pair: a server made here (a throwaway Ed25519 certificate)
// completes the handshake and sends the fuzz input as the gateway's frames;
// the client side reads payloads until the WebSocket closes, the stream ends
// or a frame breaks the rules, answering pings and the close as it does with
// a gateway. What it handed out, and how it ended, are checked against a walk
// over the same bytes that judges each frame by frame_fault: so the reader's
// buffering, lengths and message state are checked, the rules themselves in
// the WebSocket tests.
//
// Input: a byte for how many leading bytes arrive together with the upgrade
// response (the reader's read-ahead), a byte for the size of the pieces the
// server sends the rest in, then the bytes.
#include "fuzz_support.hpp"
#include "tls_peers.hpp"

#include "logging.hpp"
#include "raw_websocket.hpp"

#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

using namespace quillmoor;
using asio::ip::tcp;
using quillmoor::fuzz::Input;

namespace {

constexpr Seconds CLOSE_LIMIT{1};

enum class End { closed, protocol_error, stream_ended };

struct Reading {
    Bytes delivered;  // every payload handed out, in order
    End end = End::stream_ended;
};

std::uint64_t read_be(ByteView bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) value = value << 8 | b;
    return value;
}

// What recv must hand out of `stream` and how it must end.
Reading expected_reading(ByteView stream) {
    Reading expected;
    bool in_message = false;
    while (stream.size() >= 2) {
        if (frame_fault(stream[0], stream[1], in_message)) {
            expected.end = End::protocol_error;
            return expected;
        }
        const std::uint8_t length7 = stream[1] & 0x7F;
        const std::size_t length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        const std::size_t header = 2 + length_bytes;
        if (stream.size() < header) break;
        const std::uint64_t length =
            length_bytes ? read_be(stream.subspan(2, length_bytes)) : length7;
        if (length > RawWebSocket::MAX_FRAME_LEN) {
            expected.end = End::protocol_error;
            return expected;
        }
        if (stream.size() - header < length) break;
        const std::uint8_t opcode = stream[0] & 0x0F;
        if (opcode == RawWebSocket::OP_CLOSE) {
            expected.end = End::closed;
            return expected;
        }
        if (opcode < RawWebSocket::OP_CLOSE) {
            const ByteView payload = stream.subspan(header, length);
            expected.delivered.insert(expected.delivered.end(), payload.begin(), payload.end());
            in_message = !(stream[0] & 0x80);
        }
        stream = stream.subspan(header + length);
    }
    return expected;
}

asio::io_context& io() {
    static asio::io_context context;
    return context;
}

using fuzz::ServerStream;

asio::awaitable<void> gateway(ServerStream& tls, ByteView frames, std::size_t piece) {
    try {
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        for (std::size_t at = 0; at < frames.size();) {
            const std::size_t n = piece ? std::min(piece, frames.size() - at) : frames.size() - at;
            co_await asio::async_write(tls, asio::buffer(frames.data() + at, n),
                                       asio::use_awaitable);
            at += n;
        }
        // The end without a close_notify, as a connection cut short.
        tls.next_layer().shutdown(tcp::socket::shutdown_send);
        // Takes the client's pongs and close frame until it hangs up.
        std::array<std::uint8_t, 4096> sink{};
        for (;;) co_await tls.async_read_some(asio::buffer(sink), asio::use_awaitable);
    } catch (const std::system_error&) {
        // The client hung up.
    }
    asio::error_code ignored;
    tls.next_layer().close(ignored);
}

asio::awaitable<void> proxy_side(RawWebSocket::Stream tls, Bytes read_ahead, Reading& reading) {
    try {
        co_await tls.handshake();
    } catch (const std::system_error&) {
        fuzz::fail("ws_frames", "TLS handshake");
    }
    RawWebSocket ws(std::move(tls), std::move(read_ahead));
    try {
        for (;;) {
            const auto message = co_await ws.recv();
            if (!message) {
                reading.end = End::closed;
                break;
            }
            FUZZ_CHECK(!message->empty());
            reading.delivered.insert(reading.delivered.end(), message->begin(), message->end());
            (*message)[0] ^= 0xFF;  // the caller's to change in place
        }
    } catch (const WsProtocolError&) {
        reading.end = End::protocol_error;
    } catch (const std::system_error&) {
        reading.end = End::stream_ended;
    }
    co_await ws.close(CLOSE_LIMIT);
    FUZZ_CHECK(ws.is_closed());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine_log().set_level(spdlog::level::debug);
    fuzz::server_context();
    fuzz::client_context();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::size_t ahead = in.byte();
    const std::size_t piece = in.byte();
    const ByteView bytes = in.rest();
    const ByteView read_ahead = bytes.first(std::min(ahead, bytes.size()));
    const ByteView frames = bytes.subspan(read_ahead.size());

    auto [server, client] = fuzz::connected_pair(io(), "ws_frames");

    Reading reading;
    asio::co_spawn(io(), gateway(server, frames, piece), fuzz::rethrow_failure);
    asio::co_spawn(
        io(), proxy_side(std::move(client), Bytes(read_ahead.begin(), read_ahead.end()), reading),
        fuzz::rethrow_failure);
    fuzz::run_to_end(io());

    const Reading expected = expected_reading(bytes);
    FUZZ_CHECK(reading.end == expected.end);
    FUZZ_CHECK(reading.delivered == expected.delivered);
    return 0;
}
