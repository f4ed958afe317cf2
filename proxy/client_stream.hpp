// What the relays need of a client connection, offered both by the accepted
// TCP connection itself and by the fake-TLS record layer on top of it.
#pragma once

#include "buffers.hpp"
#include "crypto.hpp"
#include "timeout.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmoor {

class ClientStream {
public:
    virtual ~ClientStream() = default;

    // Returns once read_some() would not wait: bytes have arrived, the peer has
    // finished or the connection failed. Lets a reader take its buffer only then.
    virtual asio::awaitable<void> wait_readable() { co_return; }
    // A read that never waits: the bytes at hand, 0 once the peer has finished,
    // or nothing when none are at hand, or when this stream cannot tell
    // without waiting.
    virtual std::optional<std::size_t> read_available(std::span<std::uint8_t>) {
        return std::nullopt;
    }
    // Up to `buffer.size()` bytes; 0 once the peer has finished sending.
    virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
    // Fills `buffer` whole; throws std::system_error(asio::error::eof) when the
    // stream ends first.
    virtual asio::awaitable<void> read_exactly(std::span<std::uint8_t> buffer) = 0;
    // Returns once `data` has been handed to the kernel (written and drained).
    virtual asio::awaitable<void> write(ByteView data) = 0;
    // Writes `parts` in order as one run, in as few system calls as the stream can.
    virtual asio::awaitable<void> write_parts(std::span<const ByteView> parts) {
        for (const ByteView part : parts) co_await write(part);
    }
    // Ends our sending side: the peer reads the end of the stream after what
    // we sent. Never fails.
    virtual void shutdown_send() = 0;
    // Closes the connection after draining it for at most `limit` (see
    // close_gracefully); never fails, a second call does nothing.
    virtual asio::awaitable<void> close(Seconds limit) = 0;
};

// The accepted TCP connection. Bytes read ahead while looking for a line end
// are served before the socket is read again.
class TcpStream final : public ClientStream {
public:
    explicit TcpStream(asio::ip::tcp::socket& socket) : socket_(socket) {}

    asio::awaitable<void> wait_readable() override;
    std::optional<std::size_t> read_available(std::span<std::uint8_t> buffer) override;
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<void> read_exactly(std::span<std::uint8_t> buffer) override;
    asio::awaitable<void> write(ByteView data) override;
    asio::awaitable<void> write_parts(std::span<const ByteView> parts) override;
    void shutdown_send() override;
    asio::awaitable<void> close(Seconds limit) override;

    // One line up to and including its line feed; empty when the stream ends
    // first. Throws when no line feed comes within `max_length` bytes.
    asio::awaitable<std::string> read_line(std::size_t max_length);

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    std::size_t take_read_ahead(std::span<std::uint8_t> buffer);
    // What one system call takes of `buffers`, once the socket takes anything.
    asio::awaitable<std::size_t> send_some(std::span<const asio::const_buffer> buffers);

    asio::ip::tcp::socket& socket_;
    Bytes read_ahead_;
};

// Hands what `from` sends to `pass_on`, a chunk at a time, until it finishes.
// A buffer is taken only while bytes are at hand: a read is tried at once, as
// on a busy connection they are mostly there already, and only when none were
// does the wait for them begin, holding no buffer. Reads and writes that find
// their sockets ready never suspend, so the other tasks of the thread get their
// turn after every chunk.
template <typename PassOn>
asio::awaitable<void> for_each_chunk(ClientStream& from, PassOn pass_on) {
    const auto executor = co_await asio::this_coro::executor;
    bool waited = false;
    for (;;) {
        if (waited) co_await from.wait_readable();
        LentBuffer buffer;
        std::optional<std::size_t> n = from.read_available(buffer.span());
        if (!n && !waited) {
            waited = true;
            continue;
        }
        if (!n) n = co_await from.read_some(buffer.span());
        waited = false;
        if (*n == 0) co_return;
        co_await pass_on(buffer.span().first(*n));
        co_await asio::post(executor, asio::use_awaitable);
    }
}

}  // namespace quillmoor
