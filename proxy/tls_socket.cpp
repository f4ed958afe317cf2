#include "tls_socket.hpp"

#include <sys/socket.h>

#include <openssl/err.h>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace quillmoor {

namespace {

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// Lives on the heap so that OpenSSL's BIO can point at it while the socket moves.
struct TlsSocket::Core {
    explicit Core(const asio::any_io_executor& executor)
        : socket(executor), flushed(executor, asio::steady_timer::time_point::max()) {}
    ~Core() { SSL_free(ssl); }

    asio::ip::tcp::socket socket;
    SSL* ssl = nullptr;
    Bytes pending;         // records OpenSSL wrote, not yet sent
    std::size_t sent = 0;   // of `pending`
    bool flushing = false;  // a task is sending `pending`; others wait on `flushed`
    asio::steady_timer flushed;
};

namespace {

TlsSocket::Core* core_of(BIO* bio) {
    return static_cast<TlsSocket::Core*>(BIO_get_data(bio));
}

// OpenSSL's writes collect in `pending`, sent by flush().
int bio_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    Bytes& pending = core_of(bio)->pending;
    if (pending.capacity() == 0) pending = take_buffer();
    // As bytes, not chars, so that the copy is one memmove.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    pending.insert(pending.end(), bytes, bytes + length);
    return length;
}

// Reads go straight to the socket, which never blocks.
int bio_read(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(core_of(bio)->socket.native_handle(), out,
                             static_cast<std::size_t>(length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
}

long bio_ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls socket");
        if (!m || !BIO_meth_set_write(m, bio_write) || !BIO_meth_set_read(m, bio_read) ||
            !BIO_meth_set_ctrl(m, bio_ctrl))
            throw std::runtime_error("cannot make the TLS socket's BIO method");
        return m;
    }();
    return method;
}

// What an OpenSSL call that failed with `error` means, `saved_errno` being errno
// right after the call.
asio::error_code failure_of(int error, int saved_errno) {
    if (error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    const unsigned long queued = ERR_peek_last_error();
    if (error == SSL_ERROR_SYSCALL && queued == 0)
        return saved_errno ? asio::error_code(saved_errno, asio::error::get_system_category())
                           : asio::error_code(asio::ssl::error::stream_truncated);
    if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return asio::ssl::error::stream_truncated;
    return asio::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
}

}  // namespace

TlsSocket::TlsSocket(const asio::any_io_executor& executor, SSL_CTX* context)
    : core_(std::make_unique<Core>(executor)) {
    core_->ssl = SSL_new(context);
    BIO* bio = BIO_new(socket_method());
    if (!core_->ssl || !bio) {
        BIO_free(bio);
        throw std::runtime_error("cannot make a TLS connection");
    }
    BIO_set_data(bio, core_.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(core_->ssl, bio, bio);
    SSL_set_connect_state(core_->ssl);
    // Fewer, larger reads: OpenSSL takes what the socket has, not one record at a time.
    SSL_set_read_ahead(core_->ssl, 1);
}

TlsSocket::TlsSocket(TlsSocket&&) noexcept = default;
TlsSocket& TlsSocket::operator=(TlsSocket&&) noexcept = default;
TlsSocket::~TlsSocket() = default;

asio::ip::tcp::socket& TlsSocket::socket() {
    return core_->socket;
}

SSL* TlsSocket::native_handle() {
    return core_->ssl;
}

template <typename Call>
asio::awaitable<int> TlsSocket::drive(Call call, asio::error_code& ec) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = call(core_->ssl);
        const int saved_errno = errno;
        const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(core_->ssl, result);
        const asio::error_code failure =
            error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ ||
                    error == SSL_ERROR_WANT_WRITE
                ? asio::error_code()
                : failure_of(error, saved_errno);
        ec = co_await flush();
        if (ec) co_return 0;
        if (failure) {
            ec = failure;
            co_return 0;
        }
        if (error == SSL_ERROR_NONE) co_return result;
        auto [wait_error] = co_await core_->socket.async_wait(
            error == SSL_ERROR_WANT_WRITE ? asio::ip::tcp::socket::wait_write
                                          : asio::ip::tcp::socket::wait_read,
            as_tuple_awaitable);
        if (wait_error) {
            ec = wait_error;
            co_return 0;
        }
    }
}

asio::awaitable<asio::error_code> TlsSocket::flush() {
    Core& core = *core_;
    while (core.flushing) co_await core.flushed.async_wait(as_tuple_awaitable);
    if (core.pending.empty()) co_return asio::error_code();
    core.flushing = true;
    asio::error_code ec;
    while (core.sent < core.pending.size()) {
        const ssize_t n = ::send(core.socket.native_handle(), core.pending.data() + core.sent,
                                 core.pending.size() - core.sent, MSG_NOSIGNAL);
        if (n >= 0) {
            core.sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ec = asio::error_code(errno, asio::error::get_system_category());
            break;
        }
        auto [wait_error] = co_await core.socket.async_wait(asio::ip::tcp::socket::wait_write,
                                                            as_tuple_awaitable);
        if (wait_error) {
            ec = wait_error;
            break;
        }
    }
    core.sent = 0;
    give_back(core.pending);
    core.flushing = false;
    core.flushed.cancel();
    co_return ec;
}

asio::awaitable<void> TlsSocket::handshake() {
    core_->socket.non_blocking(true);
    asio::error_code ec;
    co_await drive([](SSL* ssl) { return SSL_do_handshake(ssl); }, ec);
    if (ec) throw std::system_error(ec);
}

asio::awaitable<std::size_t> TlsSocket::read_some(std::span<std::uint8_t> into,
                                                  asio::error_code& ec) {
    ec = {};
    if (into.empty()) co_return 0;
    const int size = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
    const int n = co_await drive([&](SSL* ssl) { return SSL_read(ssl, into.data(), size); }, ec);
    co_return ec ? 0 : static_cast<std::size_t>(n);
}

asio::awaitable<asio::error_code> TlsSocket::wait_readable() {
    if (SSL_has_pending(core_->ssl)) co_return asio::error_code();
    auto [ec] = co_await core_->socket.async_wait(asio::ip::tcp::socket::wait_read,
                                                  as_tuple_awaitable);
    co_return ec;
}

asio::awaitable<asio::error_code> TlsSocket::write(ByteView data) {
    asio::error_code ec;
    while (!data.empty() && !ec) {
        const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        const int n =
            co_await drive([&](SSL* ssl) { return SSL_write(ssl, data.data(), size); }, ec);
        if (!ec) data = data.subspan(static_cast<std::size_t>(n));
    }
    co_return ec;
}

}  // namespace quillmoor
