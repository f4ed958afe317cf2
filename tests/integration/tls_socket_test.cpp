// The TLS socket against OpenSSL's own server on loopback: the records it
// protects itself after a TLS 1.3 handshake, and OpenSSL's for TLS 1.2.
#include "tls_socket.hpp"
#include "run_async.hpp"
#include "test_ca.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <future>
#include <thread>

namespace quillmoor {
namespace {

using asio::ip::tcp;
using test::run_async;
namespace peers = quillmoor::peers;

// The server side of one connection: OpenSSL on a blocking socket. Once the
// handshake is done its records pass through the test, which may alter them.
class Server {
public:
    using Alteration = std::function<void(Bytes&)>;

    Server(SSL_CTX* context, tcp::socket& socket) : ssl_(SSL_new(context)), socket_(socket) {
        // No wait of the server outlives a broken test by much.
        const timeval limit{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL_set_fd(ssl_, socket_.native_handle());
        SSL_set_msg_callback(ssl_, count_key_updates);
        SSL_set_msg_callback_arg(ssl_, &key_updates_received_);
        if (SSL_accept(ssl_) != 1) throw std::runtime_error("server handshake failed");
        SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
    }
    ~Server() { SSL_free(ssl_); }

    void send(ByteView data, const Alteration& alter = {}) {
        if (!data.empty() && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0)
            throw std::runtime_error("server write failed");
        pass_on(alter);
    }
    void update_keys(bool request_ours) {
        SSL_key_update(ssl_,
                       request_ours ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
        SSL_do_handshake(ssl_);
        pass_on({});
    }
    Bytes receive(std::size_t size) {
        Bytes got(size);
        std::size_t have = 0;
        while (have < size) {
            const int n = SSL_read(ssl_, got.data() + have, static_cast<int>(size - have));
            if (n <= 0) throw std::runtime_error("server read failed");
            have += static_cast<std::size_t>(n);
            pass_on({});  // what reading wrote, such as an answer to a key update
        }
        return got;
    }
    void close_notify() {
        SSL_shutdown(ssl_);
        pass_on({});
    }
    int key_updates_received() const { return key_updates_received_; }
    void reset() {
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
    }

private:
    static void count_key_updates(int written, int, int content_type, const void* message,
                                  std::size_t size, SSL*, void* count) {
        if (!written && content_type == SSL3_RT_HANDSHAKE && size > 0 &&
            *static_cast<const std::uint8_t*>(message) == SSL3_MT_KEY_UPDATE)
            ++*static_cast<int*>(count);
    }

    // Sends what OpenSSL wrote, altered as the test wants.
    void pass_on(const Alteration& alter) {
        BIO* written = SSL_get_wbio(ssl_);
        Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(written)));
        if (bytes.empty()) return;
        BIO_read(written, bytes.data(), static_cast<int>(bytes.size()));
        if (alter) alter(bytes);
        if (::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("server send failed");
    }

    SSL* ssl_;
    tcp::socket& socket_;
    int key_updates_received_ = 0;
};

struct Version {
    const char* name;
    int max_version;
    const char* suites;  // TLS 1.3 ones
};

void PrintTo(const Version& version, std::ostream* out) {
    *out << version.name;
}

class TlsSocketTest : public testing::TestWithParam<Version> {
protected:
    TlsSocketTest() : server_context_(ca_.server_context()), client_context_(ca_.client_context()) {
        SSL_CTX_set_max_proto_version(server_context_.native_handle(), GetParam().max_version);
        SSL_CTX_set_ciphersuites(server_context_.native_handle(), GetParam().suites);
        TlsSocket::keep_record_secrets(client_context_.native_handle());
    }

    // Runs `server` on its own thread against one connection, and `client` on
    // a socket connected to it.
    void talk(std::function<void(Server&)> server,
              std::function<asio::awaitable<void>(TlsSocket&)> client) {
        asio::io_context accepting;
        tcp::acceptor acceptor(accepting, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto endpoint = acceptor.local_endpoint();
        std::exception_ptr server_failure;
        std::thread server_thread([&] {
            try {
                tcp::socket connection = acceptor.accept();
                Server side(server_context_.native_handle(), connection);
                server(side);
            } catch (...) {
                server_failure = std::current_exception();
            }
        });
        try {
            run_async([&]() -> asio::awaitable<void> {
                TlsSocket socket(co_await asio::this_coro::executor,
                                 client_context_.native_handle());
                co_await socket.socket().async_connect(endpoint, asio::use_awaitable);
                co_await socket.handshake();
                co_await client(socket);
            }());
        } catch (...) {
            server_thread.join();
            throw;
        }
        server_thread.join();
        if (server_failure) std::rethrow_exception(server_failure);
    }

    bool protects_records_itself() const { return GetParam().max_version == TLS1_3_VERSION; }

    peers::TestCa ca_;
    asio::ssl::context server_context_;
    asio::ssl::context client_context_;
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Reads `size` bytes at most `chunk` at a time.
asio::awaitable<Bytes> read_exactly(TlsSocket& socket, std::size_t size, std::size_t chunk) {
    Bytes got(size);
    std::size_t have = 0;
    while (have < size) {
        asio::error_code ec;
        const auto into = std::span(got).subspan(have, std::min(chunk, size - have));
        have += co_await socket.read_some(into, ec);
        if (ec) throw std::system_error(ec);
    }
    co_return got;
}

// Record boundaries both ways: a byte, a full record, one byte past it, many
// records in one write.
constexpr std::size_t SIZES[] = {1, 16384, 16385, 200000};

TEST_P(TlsSocketTest, DataOfEverySizeGoesBothWaysWhole) {
    talk(
        [](Server& server) {
            for (std::size_t size : SIZES) server.send(server.receive(size));
        },
        [&](TlsSocket& socket) -> asio::awaitable<void> {
            EXPECT_EQ(socket.native_handle() == nullptr, protects_records_itself());
            for (std::size_t size : SIZES) {
                const Bytes sent = pattern(size, static_cast<std::uint8_t>(size));
                EXPECT_FALSE(co_await socket.write(sent));
                EXPECT_EQ(co_await read_exactly(socket, size, 65536), sent);
            }
        });
}

TEST_P(TlsSocketTest, RecordsReadInPiecesSmallerThanARecordComeWhole) {
    constexpr std::size_t SIZE = 50000;
    talk([](Server& server) { server.send(pattern(SIZE, 3)); },
         [&](TlsSocket& socket) -> asio::awaitable<void> {
             EXPECT_EQ(co_await read_exactly(socket, SIZE, 1000), pattern(SIZE, 3));
         });
}

TEST_P(TlsSocketTest, KeyUpdatesOfThePeerAreFollowedAndAnsweredOnceWhenAsked) {
    talk(
        [&](Server& server) {
            server.send(pattern(100, 1));
            server.update_keys(false);
            server.send(pattern(100, 2));
            server.update_keys(true);
            server.update_keys(true);
            server.send(pattern(100, 3));
            server.send(server.receive(100));
            // Two requests while the client was silent: one answer, before its
            // data. TLS 1.2 has no key updates.
            EXPECT_EQ(server.key_updates_received(), protects_records_itself() ? 1 : 0);
        },
        [&](TlsSocket& socket) -> asio::awaitable<void> {
            for (std::uint8_t seed : {1, 2, 3})
                EXPECT_EQ(co_await read_exactly(socket, 100, 65536), pattern(100, seed));
            EXPECT_FALSE(co_await socket.write(pattern(100, 4)));
            EXPECT_EQ(co_await read_exactly(socket, 100, 65536), pattern(100, 4));
        });
}

struct Ending {
    const char* name;
    bool close_notify;
    asio::error_code expected;
};

TEST_P(TlsSocketTest, TheStreamEndsAsThePeerEndsIt) {
    const Ending endings[] = {
        {"close_notify", true, asio::error::eof},
        {"bare close", false, asio::ssl::error::stream_truncated},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        talk(
            [&](Server& server) {
                server.send(pattern(10, 1));
                if (ending.close_notify) server.close_notify();
            },
            [&](TlsSocket& socket) -> asio::awaitable<void> {
                EXPECT_EQ(co_await read_exactly(socket, 10, 65536), pattern(10, 1));
                Bytes into(100);
                for (int read = 0; read < 2; ++read) {
                    asio::error_code ec;
                    EXPECT_EQ(co_await socket.read_some(into, ec), 0u);
                    EXPECT_EQ(ec, ending.expected);
                }
            });
    }
}

TEST_P(TlsSocketTest, AFailedSendFailsTheWritesThatWaitedForIt) {
    using namespace asio::experimental::awaitable_operators;
    std::promise<void> both_writing;
    talk(
        [&](Server& server) {
            both_writing.get_future().wait();
            server.reset();
        },
        [&](TlsSocket& socket) -> asio::awaitable<void> {
            // More than the kernel's buffers take while the server reads nothing.
            const Bytes large(64 * 1024 * 1024, 1);
            const Bytes small(10, 2);
            auto signal = [&]() -> asio::awaitable<asio::error_code> {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                both_writing.set_value();
                co_return asio::error_code();
            };
            const auto [first, waiting, ignored] =
                co_await (socket.write(large) && socket.write(small) && signal());
            EXPECT_TRUE(first);
            EXPECT_TRUE(waiting);
        });
}

std::string reason_of(const asio::error_code& ec) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return reason ? reason : ec.message();
}

struct Tampering {
    const char* name;
    std::function<void(Bytes&)> alter;  // of one record, header included
    std::string expected;               // OpenSSL's reason
};

TEST_P(TlsSocketTest, AlteredRecordsEndReadingWithTheirReason) {
    const Tampering tamperings[] = {
        {"a byte of the body", [](Bytes& r) { r[10] ^= 1; }, "decryption failed or bad record mac"},
        {"the tag", [](Bytes& r) { r.back() ^= 0x80; }, "decryption failed or bad record mac"},
        {"an unprotected type", [](Bytes& r) { r[0] = 22; }, "unexpected record"},
        {"an old version", [](Bytes& r) { r[2] = 1; }, "wrong version number"},
        {"a length past the limit",
         [](Bytes& r) {
             r[3] = 0x42;
             r[4] = 0x01;
         },
         "encrypted length too long"},
    };
    if (!protects_records_itself()) GTEST_SKIP() << "OpenSSL's own records";
    for (const Tampering& tampering : tamperings) {
        SCOPED_TRACE(tampering.name);
        talk(
            [&](Server& server) {
                server.send(pattern(10, 1));
                server.send(pattern(100, 2), tampering.alter);
            },
            [&](TlsSocket& socket) -> asio::awaitable<void> {
                EXPECT_EQ(co_await read_exactly(socket, 10, 65536), pattern(10, 1));
                Bytes into(1000);
                asio::error_code ec;
                EXPECT_EQ(co_await socket.read_some(into, ec), 0u);
                EXPECT_EQ(reason_of(ec), tampering.expected);
            });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, TlsSocketTest,
    testing::Values(Version{"tls13_aes128", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
                    Version{"tls13_aes256", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"},
                    Version{"tls13_chacha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"},
                    Version{"tls12", TLS1_2_VERSION, "TLS_AES_128_GCM_SHA256"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmoor
