#include "tls_socket.hpp"

#include "async_condition.hpp"
#include "tls_record_reader.hpp"
#include "tls_records.hpp"

#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quillmoor {

namespace {

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

using tls13::ContentType;

// An OpenSSL reason (SSL_R_...) as OpenSSL's own failures read.
asio::error_code tls_failure(int reason) {
    return asio::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                            asio::error::get_ssl_category());
}

// How the reader's end reads as a socket's: eof after close_notify.
asio::error_code end_of(const tls13::RecordReader& reader) {
    return reader.closed() ? asio::error::eof : tls_failure(reader.refusal());
}

void forget(Bytes& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    Bytes().swap(secret);
}

// The records of a TLS 1.3 connection once the socket protects them itself.
struct Records {
    tls13::RecordReader reader;
    tls13::RecordProtection writer;
};

}  // namespace

// Lives on the heap so that OpenSSL's BIO and key log can point at it while the socket moves.
struct TlsSocket::Core {
    Core(const asio::any_io_executor& executor, std::uint64_t records_per_key)
        : socket(executor), flushed(executor), records_per_key(records_per_key) {}
    ~Core() {
        SSL_free(ssl);
        forget(client_secret);
        forget(server_secret);
    }

    // Takes the records over from OpenSSL when the handshake allows it.
    void protect_records_here();
    // Seals a record of ours holding the next `size` bytes of `content` after
    // those pending, preceded by the key update due, if any. A failure breaks
    // writing, and nothing of the record stays.
    bool seal(ContentType type, tls13::GatheredBytes& content, std::size_t size);
    bool seal(ContentType type, ByteView content);
    bool seal_key_update();
    // Our answer to the peer's key updates, once before any more data of ours.
    void seal_due_answer();
    // Receives what the socket has into the reader; false when it has nothing yet.
    bool receive();

    asio::ip::tcp::socket socket;
    SSL* ssl = nullptr;
    tls13::OutgoingRecords outgoing;
    bool flushing = false;  // a task is sending `outgoing`; others wait on `flushed`
    AsyncCondition flushed;
    std::uint64_t records_per_key;
    // What the key log tells of the handshake, until the records are taken over.
    Bytes client_secret;
    Bytes server_secret;
    std::optional<Records> records;
    // How reading ended: the reader's end, or the socket's.
    asio::error_code read_end;
    bool answer_due = false;
    // Once a send fails the stream is broken, half a record may be out.
    asio::error_code write_error;
    bool close_notify_sent = false;
};

void TlsSocket::Core::protect_records_here() {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    const auto suite = cipher ? tls13::suite_of(SSL_CIPHER_get_protocol_id(cipher)) : std::nullopt;
    // Without read-ahead OpenSSL has read no byte past the handshake, but
    // whatever it might still hold would be lost.
    if (SSL_version(ssl) == TLS1_3_VERSION && suite && !client_secret.empty() &&
        !server_secret.empty() && !SSL_has_pending(ssl) && outgoing.unsent().empty()) {
        records.emplace(Records{tls13::RecordReader(tls13::RecordProtection(*suite, server_secret)),
                                tls13::RecordProtection(*suite, client_secret, records_per_key)});
        SSL_free(std::exchange(ssl, nullptr));
    } else {
        // Fewer, larger reads: OpenSSL takes what the socket has, not one record at a time.
        SSL_set_read_ahead(ssl, 1);
    }
    forget(client_secret);
    forget(server_secret);
}

bool TlsSocket::Core::seal(ContentType type, tls13::GatheredBytes& content, std::size_t size) {
    if (write_error || close_notify_sent) return false;
    // One update answers the peer's requests and renews a key near its limit.
    if ((std::exchange(answer_due, false) || records->writer.records_left() <= 1) &&
        !seal_key_update())
        return false;
    if (outgoing.seal(records->writer, type, content, size)) return true;
    write_error = tls_failure(ERR_R_INTERNAL_ERROR);
    return false;
}

bool TlsSocket::Core::seal(ContentType type, ByteView content) {
    const ByteView parts[] = {content};
    tls13::GatheredBytes gathered(parts);
    return seal(type, gathered, content.size());
}

bool TlsSocket::Core::seal_key_update() {
    // Not requesting the peer's: its key's limit is its own to keep.
    const std::uint8_t update[] = {tls13::KEY_UPDATE, 0, 0, 1, tls13::UPDATE_NOT_REQUESTED};
    if (!outgoing.seal(records->writer, ContentType::handshake, update)) {
        write_error = tls_failure(ERR_R_INTERNAL_ERROR);
        return false;
    }
    records->writer.update();
    return true;
}

void TlsSocket::Core::seal_due_answer() {
    if (std::exchange(answer_due, false) && !write_error && !close_notify_sent) seal_key_update();
}

bool TlsSocket::Core::receive() {
    tls13::RecordReader& reader = records->reader;
    const auto room = reader.room();
    const ssize_t got = ::recv(socket.native_handle(), room.data(), room.size(), 0);
    if (got > 0) {
        reader.received(static_cast<std::size_t>(got));
    } else if (got == 0) {
        read_end = asio::ssl::error::stream_truncated;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        read_end = asio::error_code(errno, asio::error::get_system_category());
    } else {
        reader.release();
        return false;
    }
    return true;
}

namespace {

TlsSocket::Core* core_of(BIO* bio) {
    return static_cast<TlsSocket::Core*>(BIO_get_data(bio));
}

// OpenSSL's writes collect in `outgoing`, sent by flush().
int bio_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    std::memcpy(core_of(bio)->outgoing.append(static_cast<std::size_t>(length)), data,
                static_cast<std::size_t>(length));
    return length;
}

// Reads go straight to the socket, which never blocks.
int bio_read(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n =
        ::recv(core_of(bio)->socket.native_handle(), out, static_cast<std::size_t>(length), 0);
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

// Where a connection keeps its socket's Core; its own slot, since whoever else
// shares the context may use the application data one.
int core_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Keeps the traffic secrets from the key log's lines: "<label> <client random> <secret>".
void keep_traffic_secret(const SSL* ssl, const char* line) {
    auto* core = static_cast<TlsSocket::Core*>(SSL_get_ex_data(ssl, core_index()));
    const std::string_view text(line);
    const auto first_space = text.find(' ');
    const auto last_space = text.rfind(' ');
    if (!core || first_space == std::string_view::npos || last_space == first_space) return;
    const std::string_view label = text.substr(0, first_space);
    Bytes* secret = label == "CLIENT_TRAFFIC_SECRET_0"   ? &core->client_secret
                    : label == "SERVER_TRAFFIC_SECRET_0" ? &core->server_secret
                                                         : nullptr;
    if (!secret) return;
    try {
        *secret = from_hex(text.substr(last_space + 1));
    } catch (const std::invalid_argument&) {
        forget(*secret);
    }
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

TlsSocket::TlsSocket(const asio::any_io_executor& executor, SSL_CTX* context,
                     std::uint64_t records_per_key)
    : core_(std::make_unique<Core>(executor, records_per_key)) {
    if (records_per_key < 2)
        throw std::invalid_argument("a key must protect a record and its update");
    core_->ssl = SSL_new(context);
    BIO* bio = BIO_new(socket_method());
    if (!core_->ssl || !bio) {
        BIO_free(bio);
        throw std::runtime_error("cannot make a TLS connection");
    }
    BIO_set_data(bio, core_.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(core_->ssl, bio, bio);
    SSL_set_ex_data(core_->ssl, core_index(), core_.get());
    SSL_set_connect_state(core_->ssl);
}

void TlsSocket::keep_record_secrets(SSL_CTX* context) {
    SSL_CTX_set_keylog_callback(context, keep_traffic_secret);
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
            error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE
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
    if (core.write_error || core.outgoing.unsent().empty()) {
        core.outgoing.clear();
        co_return core.write_error;
    }
    WriterTurn turn(core.flushing, core.write_error, core.flushed);
    asio::error_code ec;
    // What is sealed while this waits goes along.
    while (!core.outgoing.unsent().empty()) {
        const ByteView unsent = core.outgoing.unsent();
        const ssize_t n =
            ::send(core.socket.native_handle(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            core.outgoing.mark_sent(static_cast<std::size_t>(n));
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ec = asio::error_code(errno, asio::error::get_system_category());
            break;
        }
        auto [wait_error] =
            co_await core.socket.async_wait(asio::ip::tcp::socket::wait_write, as_tuple_awaitable);
        if (wait_error) {
            ec = wait_error;
            break;
        }
    }
    core.outgoing.clear();
    turn.finish(ec);
    // Sealing may have failed meanwhile.
    co_return core.write_error;
}

asio::awaitable<void> TlsSocket::handshake() {
    core_->socket.non_blocking(true);
    asio::error_code ec;
    co_await drive([](SSL* ssl) { return SSL_do_handshake(ssl); }, ec);
    if (ec) throw std::system_error(ec);
    core_->protect_records_here();
}

asio::awaitable<std::size_t> TlsSocket::read_some(std::span<std::uint8_t> into,
                                                  asio::error_code& ec) {
    ec = {};
    if (into.empty()) co_return 0;
    if (core_->records) co_return co_await read_records(into, ec);
    const int size = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
    const int n = co_await drive([&](SSL* ssl) { return SSL_read(ssl, into.data(), size); }, ec);
    co_return ec ? 0 : static_cast<std::size_t>(n);
}

asio::awaitable<std::size_t> TlsSocket::read_records(std::span<std::uint8_t> into,
                                                     asio::error_code& ec) {
    Core& core = *core_;
    tls13::RecordReader& reader = core.records->reader;
    for (;;) {
        const auto read = reader.read(into);
        core.answer_due = core.answer_due || read.update_requested;
        if (core.answer_due && !core.flushing) {
            // Else the writer that is sending takes the answer along with its next data.
            core.seal_due_answer();
            const asio::error_code flush_error = co_await flush();
            if (flush_error && read.size == 0) {
                ec = flush_error;
                co_return 0;
            }
        }
        if (read.size > 0) co_return read.size;
        if (!core.read_end && reader.ended()) core.read_end = end_of(reader);
        if (core.read_end) {
            ec = core.read_end;
            co_return 0;
        }
        if (core.receive()) continue;
        auto [wait_error] =
            co_await core.socket.async_wait(asio::ip::tcp::socket::wait_read, as_tuple_awaitable);
        if (wait_error) {
            ec = wait_error;
            co_return 0;
        }
    }
}

asio::awaitable<asio::error_code> TlsSocket::wait_readable() {
    if (core_->records) {
        if (core_->read_end || core_->records->reader.readable()) co_return asio::error_code();
    } else if (SSL_has_pending(core_->ssl)) {
        co_return asio::error_code();
    }
    auto [ec] =
        co_await core_->socket.async_wait(asio::ip::tcp::socket::wait_read, as_tuple_awaitable);
    co_return ec;
}

asio::awaitable<asio::error_code> TlsSocket::write(ByteView data) {
    const ByteView parts[] = {data};
    co_return co_await write(parts);
}

asio::awaitable<asio::error_code> TlsSocket::write(std::span<const ByteView> parts) {
    if (core_->close_notify_sent) co_return tls_failure(SSL_R_PROTOCOL_IS_SHUTDOWN);
    if (core_->records) {
        tls13::GatheredBytes content(parts);
        while (content.left() > 0) {
            const std::size_t size = std::min(content.left(), tls13::MAX_CONTENT);
            if (!core_->seal(ContentType::application_data, content, size)) break;
        }
        co_return co_await flush();
    }
    if (parts.size() == 1) co_return co_await write_through_openssl(parts.front());
    // OpenSSL seals each write on its own: joined, the parts fill whole records.
    Bytes joined = take_buffer();
    for (const ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
    const asio::error_code ec = co_await write_through_openssl(joined);
    give_back(joined);
    co_return ec;
}

asio::awaitable<asio::error_code> TlsSocket::write_through_openssl(ByteView data) {
    asio::error_code ec;
    while (!data.empty() && !ec) {
        const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        const int n =
            co_await drive([&](SSL* ssl) { return SSL_write(ssl, data.data(), size); }, ec);
        if (!ec) data = data.subspan(static_cast<std::size_t>(n));
    }
    co_return ec;
}

asio::awaitable<asio::error_code> TlsSocket::close_notify() {
    Core& core = *core_;
    if (core.close_notify_sent) co_return asio::error_code();
    if (core.records) {
        const std::uint8_t alert[] = {tls13::WARNING, tls13::CLOSE_NOTIFY};
        core.seal(ContentType::alert, alert);
        core.close_notify_sent = true;
        co_return co_await flush();
    }
    core.close_notify_sent = true;
    ERR_clear_error();
    errno = 0;
    // 0 once the alert is out and the peer's is still to come, which is not waited for.
    const int result = SSL_shutdown(core.ssl);
    const int saved_errno = errno;
    const asio::error_code failure =
        result < 0 ? failure_of(SSL_get_error(core.ssl, result), saved_errno) : asio::error_code();
    const asio::error_code sent = co_await flush();
    co_return failure ? failure : sent;
}

}  // namespace quillmoor
