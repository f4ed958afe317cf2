// What the relays need of a client connection, offered both by the accepted
// TCP connection itself and by the fake-TLS record layer on top of it.
#pragma once

#include "crypto.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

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
    // Closes the connection; never fails, a second call does nothing.
    virtual void close() = 0;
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
    void close() override;

    // One line up to and including its line feed; empty when the stream ends
    // first. Throws when no line feed comes within `max_length` bytes.
    asio::awaitable<std::string> read_line(std::size_t max_length);

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    std::size_t take_read_ahead(std::span<std::uint8_t> buffer);

    asio::ip::tcp::socket& socket_;
    Bytes read_ahead_;
};

}  // namespace quillmoor
