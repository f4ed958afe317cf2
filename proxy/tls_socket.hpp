// The client side of a TLS connection, driven through OpenSSL straight on the
// TCP socket.
//
// asio's TLS stream keeps two 17 KiB buffers and a 34 KiB pipe into OpenSSL
// for every connection, busy or idle, and hands OpenSSL's records to the
// kernel one at a time. Here OpenSSL reads the socket itself, gives its record
// buffers back while the connection is idle, and every record a write makes
// leaves in one system call.
//
// Once a TLS 1.3 handshake is done, the socket protects the records itself and
// frees OpenSSL's connection, which holds some 16 KiB for as long as it lives:
// most connections are idle most of the time. Other versions stay with OpenSSL.
#pragma once

#include "buffers.hpp"
#include "crypto.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/ssl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

namespace quillmoor {

class TlsSocket {
public:
    // How many records of ours one key protects, the key update that replaces
    // it included: well under AES-GCM's limit of about 2^24.5 (RFC 8446, 5.5),
    // the same for every suite.
    static constexpr std::uint64_t RECORDS_PER_KEY = std::uint64_t{1} << 23;

    // A connection yet to be made, with the settings (roots, verification) of
    // `context`, which keep_record_secrets() has prepared. Once the socket
    // protects its records itself, it updates its key after `records_per_key`
    // records (at least 2).
    TlsSocket(const asio::any_io_executor& executor, SSL_CTX* context,
              std::uint64_t records_per_key = RECORDS_PER_KEY);
    TlsSocket(TlsSocket&&) noexcept;
    TlsSocket& operator=(TlsSocket&&) noexcept;
    ~TlsSocket();

    // Lets the sockets made with `context` learn their traffic secrets, so that
    // they can protect their records themselves after a TLS 1.3 handshake.
    static void keep_record_secrets(SSL_CTX* context);

    asio::ip::tcp::socket& socket();
    // OpenSSL's connection, to set up before the handshake. Null once the
    // socket protects its records itself.
    SSL* native_handle();

    // The client's handshake over the connected socket; throws std::system_error.
    asio::awaitable<void> handshake();
    // Up to `into.size()` bytes of plaintext. `ec` is asio::error::eof after
    // the peer's close_notify and asio::ssl::error::stream_truncated when the
    // connection ends without one.
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> into, asio::error_code& ec);
    // Completes once a read may find something, holding no buffer meanwhile:
    // at once while OpenSSL holds bytes not yet read, else when the socket has some.
    asio::awaitable<asio::error_code> wait_readable();
    // All of `data`, in as few system calls as the kernel takes.
    asio::awaitable<asio::error_code> write(ByteView data);
    // All of `parts` in order, as one run: records are filled across them.
    asio::awaitable<asio::error_code> write(std::span<const ByteView> parts);
    // Sends close_notify after whatever is pending, without waiting for the
    // peer's; nothing is written after it, and a second call does nothing.
    // Waits while the peer takes nothing: the caller bounds it.
    asio::awaitable<asio::error_code> close_notify();

    // The connection's state, shared with the BIO that OpenSSL reads and writes through.
    struct Core;

private:
    // Runs one OpenSSL call until it succeeds, sending what it wrote and
    // waiting for what it wants to read; its result, or 0 with `ec` set.
    template <typename Call>
    asio::awaitable<int> drive(Call call, asio::error_code& ec);
    asio::awaitable<asio::error_code> flush();
    asio::awaitable<asio::error_code> write_through_openssl(ByteView data);
    asio::awaitable<std::size_t> read_records(std::span<std::uint8_t> into, asio::error_code& ec);

    std::unique_ptr<Core> core_;
};

}  // namespace quillmoor
