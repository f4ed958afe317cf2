/*
 * Moves bytes between an accepted TCP socket and the relays. read_line may take more off the
 * socket than its line, and the surplus waits in read_ahead_; the other reads turn to it before
 * the socket, which keeps the bytes in order. Both write methods go through send_some, which tries
 * the system call first and suspends only when the socket has no room. A finished peer shows as 0
 * or an empty line, except in read_exactly, which throws.
 */
#include "client_stream.hpp"

#include "draining.hpp"
#include "span_buffer.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quillmoor {

namespace {

// Hands the error code back as a value, so that the end of the stream can be handled without an
// exception.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::size_t TcpStream::take_read_ahead(std::span<std::uint8_t> buffer) {
    // With 10 bytes held and room for 4, 4 are served and 6 move to the front.
    const std::size_t n = std::min(buffer.size(), read_ahead_.size());
    std::copy_n(read_ahead_.begin(), n, buffer.begin());
    read_ahead_.erase(read_ahead_.begin(), read_ahead_.begin() + static_cast<std::ptrdiff_t>(n));
    // Swapping frees the storage, which clear() would keep for the life of the connection.
    if (read_ahead_.empty()) Bytes().swap(read_ahead_);
    return n;
}

asio::awaitable<void> TcpStream::wait_readable() {
    // The socket may stay silent while bytes are already held, so waiting on it here could stall.
    if (!read_ahead_.empty()) co_return;
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
}

std::optional<std::size_t> TcpStream::read_available(std::span<std::uint8_t> buffer) {
    if (!read_ahead_.empty()) return take_read_ahead(buffer);
    asio::error_code ec;
    // On a socket in blocking mode, read_some would wait instead of reporting would_block.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    const std::size_t n = socket_.read_some(span_buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    // As 0 stands for the end, callers must pass a buffer that is not empty.
    if (ec == asio::error::eof) return 0;
    if (ec) throw std::system_error(ec);
    return n;
}

asio::awaitable<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buffer) {
    if (!read_ahead_.empty()) co_return take_read_ahead(buffer);
    auto [ec, n] = co_await socket_.async_read_some(span_buffer(buffer), as_tuple_awaitable);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw std::system_error(ec);
    co_return n;
}

asio::awaitable<void> TcpStream::read_exactly(std::span<std::uint8_t> buffer) {
    // If 10 of 64 bytes were held, the socket is asked for the other 54.
    const std::size_t ahead = take_read_ahead(buffer);
    co_await asio::async_read(socket_, span_buffer(buffer.subspan(ahead)), asio::use_awaitable);
}

asio::awaitable<void> TcpStream::write(ByteView data) {
    while (!data.empty()) {
        const asio::const_buffer unsent[] = {span_buffer(data)};
        data = data.subspan(co_await send_some(unsent));
    }
}

// Each system call is offered all that is left, up to as many ranges as one
// takes, and the task waits only when the socket takes nothing: asio::async_write
// would offer 64 KiB at a time and go round the scheduler after each.
asio::awaitable<void> TcpStream::write_parts(std::span<const ByteView> parts) {
    constexpr std::size_t BATCH = 64;
    std::array<asio::const_buffer, BATCH> buffers;
    std::size_t written_of_front = 0;
    while (!parts.empty()) {
        const std::size_t count = std::min(parts.size(), BATCH);
        for (std::size_t i = 0; i < count; ++i) buffers[i] = span_buffer(parts[i]);
        buffers[0] += written_of_front;
        std::size_t n = written_of_front + co_await send_some(std::span(buffers).first(count));
        // Drops the parts sent whole. With parts of 100 and 50 bytes and 120 taken, the first goes
        // and 20 is left, so the next round offers the last 30. The >= also drops empty parts.
        while (!parts.empty() && n >= parts.front().size()) {
            n -= parts.front().size();
            parts = parts.subspan(1);
        }
        written_of_front = n;
    }
}

asio::awaitable<std::size_t> TcpStream::send_some(std::span<const asio::const_buffer> buffers) {
    if (!socket_.non_blocking()) socket_.non_blocking(true);
    for (;;) {
        asio::error_code ec;
        const std::size_t n = socket_.write_some(buffers, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            if (ec) throw std::system_error(ec);
            co_return n;
        }
        // Waits for room, then tries the write again.
        co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
    }
}

void TcpStream::shutdown_send() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> TcpStream::close(Seconds limit) {
    co_await close_gracefully(socket_, limit);
}

asio::awaitable<std::string> TcpStream::read_line(std::size_t max_length) {
    // The limit caps read_ahead_ itself; reaching it without a line feed gives not_found.
    auto [ec, n] = co_await asio::async_read_until(
        socket_, asio::dynamic_buffer(read_ahead_, max_length), '\n', as_tuple_awaitable);
    if (ec == asio::error::eof) co_return std::string();
    if (ec == asio::error::not_found) throw std::length_error("line longer than the limit");
    if (ec) throw std::system_error(ec);
    // n counts up to and including the line feed: of "AB\nXYZ" it is 3, and "XYZ" stays for the
    // next read.
    std::string line(read_ahead_.begin(), read_ahead_.begin() + static_cast<std::ptrdiff_t>(n));
    read_ahead_.erase(read_ahead_.begin(), read_ahead_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return line;
}

}  // namespace quillmoor
