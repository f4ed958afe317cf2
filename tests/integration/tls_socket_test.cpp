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

    // The handshake runs straight over the socket, which SSL_set_fd() makes both the read and the
    // write side. Afterwards only the write side is swapped for a memory BIO, which ssl_ then
    // owns: reads still come from the socket, while output stays in memory until pass_on() sends
    // it. The callback keeps the address of heard_, so a Server has to stay where it was built.
    Server(SSL_CTX* context, tcp::socket& socket) : ssl_(SSL_new(context)), socket_(socket) {
        // No wait of the server outlives a broken test by much.
        const timeval limit{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL_set_fd(ssl_, socket_.native_handle());
        SSL_set_msg_callback(ssl_, count_records);
        SSL_set_msg_callback_arg(ssl_, &heard_);
        if (SSL_accept(ssl_) != 1) throw std::runtime_error("server handshake failed");
        // Drops the handshake's own records, so that the counts begin with the first record after
        // it.
        heard_ = {};
        SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
    }
    // Frees both BIOs too, but leaves the socket open: SSL_set_fd() does not take over the
    // descriptor.
    ~Server() { SSL_free(ssl_); }

    // `alter` gets everything one write produced in a single buffer: one record for up to 16384
    // bytes of data, several in a row for more. Empty data skips SSL_write() and sends only what
    // was already pending.
    void send(ByteView data, const Alteration& alter = {}) {
        if (!data.empty() && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0)
            throw std::runtime_error("server write failed");
        pass_on(alter);
    }
    void send_tickets(int count) {
        for (int i = 0; i < count; ++i) {
            // This only queues a ticket; the SSL_do_handshake() after it writes it out. Doing both
            // in each turn keeps the tickets in records of their own, which the tests count.
            SSL_new_session_ticket(ssl_);
            SSL_do_handshake(ssl_);
        }
        pass_on({});
    }
    // SSL_key_update() schedules the message and SSL_do_handshake() writes it. With `request_ours`
    // the client is asked to change its sending key as well. On TLS 1.2 the call fails, nothing is
    // pending, and pass_on() returns without sending.
    void update_keys(bool request_ours) {
        SSL_key_update(ssl_,
                       request_ours ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
        SSL_do_handshake(ssl_);
        pass_on({});
    }
    // SSL_read() returns data of at most one record, hence the loop. An early end of the
    // connection or the receive timeout throws, which talk() reports as the server's failure.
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
    // A single SSL_shutdown() writes our alert without waiting for the client's, so the server can
    // still read afterwards.
    void close_notify() {
        SSL_shutdown(ssl_);
        pass_on({});
    }
    // Whether the next read finds the client's close_notify.
    bool reads_clean_close() {
        std::uint8_t byte;
        // A close_notify gives 0 with SSL_ERROR_ZERO_RETURN; application data, a bare close or a
        // timeout gives something else and so counts as false.
        const int n = SSL_read(ssl_, &byte, 1);
        return n == 0 && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
    }
    // Whether the client's end of the connection ends with no byte more.
    bool ends_here() {
        std::uint8_t byte;
        // Reads the socket past OpenSSL, so a further record, such as a second alert, shows up as
        // a byte. Zero means an orderly end; a timeout or a reset returns -1 and gives false.
        return ::recv(socket_.native_handle(), &byte, 1, 0) == 0;
    }
    int key_updates_received() const { return heard_.key_updates; }
    int most_records_under_one_key() const { return heard_.most_records_under_one_key; }
    void reset() {
        // A linger time of zero makes close() send a reset instead of an orderly end.
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
    }

private:
    // What the server read since the handshake.
    struct Heard {
        int key_updates = 0;
        int records_under_key = 0;  // the current one, its update included
        // The highest count reached under any key, kept because records_under_key starts again
        // with each one.
        int most_records_under_one_key = 0;
    };

    // OpenSSL calls this for each record header and again for the message inside. The header comes
    // first, so a key update is still counted under the key it retires: two data records and an
    // update make 3, then the count returns to 0. What the server writes is left out.
    static void count_records(int written, int, int content_type, const void* message,
                              std::size_t size, SSL*, void* heard_ptr) {
        auto& heard = *static_cast<Heard*>(heard_ptr);
        if (written) return;
        if (content_type == SSL3_RT_HEADER) {
            ++heard.records_under_key;
            heard.most_records_under_one_key =
                std::max(heard.most_records_under_one_key, heard.records_under_key);
        } else if (content_type == SSL3_RT_HANDSHAKE && size > 0 &&
                   *static_cast<const std::uint8_t*>(message) == SSL3_MT_KEY_UPDATE) {
            ++heard.key_updates;
            heard.records_under_key = 0;
        }
    }

    // Sends what OpenSSL wrote, altered as the test wants.
    void pass_on(const Alteration& alter) {
        BIO* written = SSL_get_wbio(ssl_);
        Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(written)));
        // Also keeps an alteration from being called on an empty buffer, which it would index out
        // of range.
        if (bytes.empty()) return;
        BIO_read(written, bytes.data(), static_cast<int>(bytes.size()));
        if (alter) alter(bytes);
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. On this blocking socket a short count is treated as a
        // failure too.
        if (::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("server send failed");
    }

    SSL* ssl_;
    // Belongs to the server thread in talk(), which declares it before the Server so that it is
    // destroyed after it.
    tcp::socket& socket_;
    Heard heard_;
};

struct Version {
    const char* name;
    int max_version;
    const char* suites;  // TLS 1.3 ones
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Version& version, std::ostream* out) {
    *out << version.name;
}

class TlsSocketTest : public testing::TestWithParam<Version> {
protected:
    TlsSocketTest() : server_context_(ca_.server_context()), client_context_(ca_.client_context()) {
        // Capping the server alone is enough to choose the version: the client has to settle for
        // the highest one both sides offer.
        SSL_CTX_set_max_proto_version(server_context_.native_handle(), GetParam().max_version);
        SSL_CTX_set_ciphersuites(server_context_.native_handle(), GetParam().suites);
        // Set on the context before any connection is made from it, so it holds for every
        // TlsSocket that talk() builds.
        TlsSocket::keep_record_secrets(client_context_.native_handle());
    }

    // Runs `server` on its own thread against one connection, and `client` on
    // a socket connected to it.
    void talk(std::function<void(Server&)> server,
              std::function<asio::awaitable<void>(TlsSocket&)> client,
              std::uint64_t records_per_key = TlsSocket::RECORDS_PER_KEY) {
        asio::io_context accepting;
        // Port 0 lets the kernel pick a free one. The acceptor is already listening before the
        // thread starts, so the client can connect even if accept() has not been reached yet.
        tcp::acceptor acceptor(accepting, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto endpoint = acceptor.local_endpoint();
        // Written by the server thread and read only after join(), so it needs no lock. An
        // exception leaving the thread function would terminate the program, so it is carried over
        // here instead.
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
                // The socket lives inside the coroutine and is gone before the join below, so a
                // server still reading sees the connection end rather than waiting out its
                // timeout.
                TlsSocket socket(co_await asio::this_coro::executor,
                                 client_context_.native_handle(), records_per_key);
                co_await socket.socket().async_connect(endpoint, asio::use_awaitable);
                co_await socket.handshake();
                co_await client(socket);
            }());
        } catch (...) {
            // The thread must be joined before the exception goes on, since destroying a joinable
            // std::thread terminates the program. When both sides fail, the client's exception is
            // the one reported.
            server_thread.join();
            throw;
        }
        server_thread.join();
        if (server_failure) std::rethrow_exception(server_failure);
    }

    // True for the TLS 1.3 parameters. Tests that depend on key updates, tickets or the socket's
    // own record checks skip when it is false.
    bool protects_records_itself() const { return GetParam().max_version == TLS1_3_VERSION; }

    // Declared before the contexts, because their initializers call it and members are initialized
    // in order of declaration.
    peers::TestCa ca_;
    asio::ssl::context server_context_;
    asio::ssl::context client_context_;
};

// Each byte is 7 more than the one before, modulo 256: pattern(3, 250) is 250, 1, 8. Different
// seeds differ from the first byte on, so data of one message is not mistaken for another's.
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
        // Capping the range at what is still missing keeps the read from taking bytes that belong
        // to the next message.
        const auto into = std::span(got).subspan(have, std::min(chunk, size - have));
        have += co_await socket.read_some(into, ec);
        if (ec) throw std::system_error(ec);
    }
    co_return got;
}

// Reads what is left until the peer's close_notify, so that the connection
// closes with nothing unread (a reset could discard what we sent last).
asio::awaitable<void> read_to_close_notify(TlsSocket& socket) {
    Bytes into(65536);
    asio::error_code ec;
    while (!ec) co_await socket.read_some(into, ec);
    // A connection cut off without close_notify ends the loop as well, but with another error, and
    // fails here.
    EXPECT_EQ(ec, asio::error::eof);
}

// Record boundaries both ways: a byte, a full record, one byte past it, many
// records in one write.
constexpr std::size_t SIZES[] = {1, 16384, 16385, 200000};

TEST_P(TlsSocketTest, DataOfEverySizeGoesBothWaysWhole) {
    talk(
        [](Server& server) {
            // The server echoes a block only after receiving all of it, and the client reads only
            // after its write is done, so the two never wait on each other with full buffers.
            for (std::size_t size : SIZES) server.send(server.receive(size));
        },
        [&](TlsSocket& socket) -> asio::awaitable<void> {
            // The socket has no OpenSSL handle exactly when it protects the records itself, which
            // shows that each parameter takes the intended path.
            EXPECT_EQ(socket.native_handle() == nullptr, protects_records_itself());
            for (std::size_t size : SIZES) {
                const Bytes sent = pattern(size, static_cast<std::uint8_t>(size));
                EXPECT_FALSE(co_await socket.write(sent));
                EXPECT_EQ(co_await read_exactly(socket, size, 65536), sent);
            }
        });
}

// Ranges cut across record boundaries, an empty one among them, arrive as
// the one run of bytes they make.
TEST_P(TlsSocketTest, PartsWrittenTogetherArriveAsOneRun) {
    const Bytes sent = pattern(40000, 5);
    talk([&](Server& server) { server.send(server.receive(sent.size())); },
         [&](TlsSocket& socket) -> asio::awaitable<void> {
             const ByteView all(sent);
             // The lengths are 1, 16384, 0, 20 and 23595, together 40000. The second range ends at
             // offset 16385, one byte past what a full record holds, so records cannot simply
             // follow the ranges.
             const ByteView parts[] = {all.first(1), all.subspan(1, 16384), all.subspan(16385, 0),
                                       all.subspan(16385, 20), all.subspan(16405)};
             EXPECT_FALSE(co_await socket.write(parts));
             EXPECT_EQ(co_await read_exactly(socket, sent.size(), 65536), sent);
         });
}

TEST_P(TlsSocketTest, RecordsReadInPiecesSmallerThanARecordComeWhole) {
    constexpr std::size_t SIZE = 50000;
    talk([](Server& server) { server.send(pattern(SIZE, 3)); },
         [&](TlsSocket& socket) -> asio::awaitable<void> {
             // The server sends 3 * 16384 + 848 bytes, four records. At 1000 bytes a read, a full
             // record takes at least 17 reads, so the socket has to keep the rest of it between
             // calls.
             EXPECT_EQ(co_await read_exactly(socket, SIZE, 1000), pattern(SIZE, 3));
         });
}

// Compares errors by OpenSSL's reason text, which the code's value carries. Values without such a
// text, as those of other categories may be, fall back to the error's own message.
std::string reason_of(const asio::error_code& ec) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return reason ? reason : ec.message();
}

TEST_P(TlsSocketTest, OurKeyIsUpdatedBeforeItProtectsMoreRecordsThanItMay) {
    // The 200000 bytes take 13 records, as 12 * 16384 is only 196608; each other write takes one.
    // Two data records and the update fill a key, so nine keys carry records 1 to 18 and the tenth
    // carries the last: nine updates.
    constexpr std::uint64_t RECORDS_PER_KEY = 3;
    // 19 records: 1, 1, 1, 13, 1, 1, 1.
    constexpr std::size_t WRITES[] = {1, 100, 16384, 200000, 5, 5, 5};
    // Two records under each key and its update, the last key in use.
    constexpr int UPDATES = (19 - 1) / 2;
    if (!protects_records_itself()) GTEST_SKIP() << "OpenSSL's own records";
    talk(
        [&](Server& server) {
            for (std::size_t size : WRITES)
                EXPECT_EQ(server.receive(size), pattern(size, static_cast<std::uint8_t>(size)));
            // Checked once all writes have been received, so the counts cover every data record.
            // The limit must be reached exactly: fewer would mean keys changed too early, more
            // that one was overused.
            EXPECT_EQ(server.most_records_under_one_key(), static_cast<int>(RECORDS_PER_KEY));
            EXPECT_EQ(server.key_updates_received(), UPDATES);
            server.close_notify();
        },
        [&](TlsSocket& socket) -> asio::awaitable<void> {
            for (std::size_t size : WRITES)
                EXPECT_FALSE(co_await socket.write(pattern(size, static_cast<std::uint8_t>(size))));
            co_await read_to_close_notify(socket);
        },
        RECORDS_PER_KEY);
}

struct RecordsWithoutData {
    const char* name;
    int tickets;
    int key_updates;
    int rounds;            // of those records, each followed by data
    const char* expected;  // OpenSSL's reason reading ends with; null: the data comes
};

TEST_P(TlsSocketTest, ReadingEndsAfterThirtyTwoRecordsInARowWithoutData) {
    // The pairs sit on both sides of the limit of 32. Two rounds of 32 pass only if data starts
    // the count afresh, and 16 + 17 = 33 fails only if tickets and key updates share one count.
    const RecordsWithoutData cases[] = {
        {"32 key updates, twice", 0, 32, 2, nullptr},
        {"33 key updates", 0, 33, 1, "record too small"},
        {"16 tickets and 16 key updates, twice", 16, 16, 2, nullptr},
        {"16 tickets and 17 key updates", 16, 17, 1, "record too small"},
    };
    if (!protects_records_itself()) GTEST_SKIP() << "OpenSSL's own records";
    for (const RecordsWithoutData& c : cases) {
        SCOPED_TRACE(c.name);
        talk(
            [&](Server& server) {
                // Data first: the handshake's tickets are records without data too.
                server.send(pattern(10, 0));
                for (int round = 1; round <= c.rounds; ++round) {
                    server.send_tickets(c.tickets);
                    // No answer is requested, so the client has nothing to write and the test
                    // concerns its reading alone.
                    for (int i = 0; i < c.key_updates; ++i) server.update_keys(false);
                    if (!c.expected) server.send(pattern(10, static_cast<std::uint8_t>(round)));
                }
            },
            [&](TlsSocket& socket) -> asio::awaitable<void> {
                // Takes the handshake's tickets out of the way, so the count starts from zero for
                // the records under test.
                EXPECT_EQ(co_await read_exactly(socket, 10, 65536), pattern(10, 0));
                if (!c.expected) {
                    for (int round = 1; round <= c.rounds; ++round)
                        EXPECT_EQ(co_await read_exactly(socket, 10, 65536),
                                  pattern(10, static_cast<std::uint8_t>(round)));
                    co_return;
                }
                Bytes into(100);
                asio::error_code ec;
                EXPECT_EQ(co_await socket.read_some(into, ec), 0u);
                EXPECT_EQ(reason_of(ec), c.expected);
            });
    }
}

TEST_P(TlsSocketTest, CloseNotifyFollowsWhatIsPendingOnceAndEndsWriting) {
    using namespace asio::experimental::awaitable_operators;
    // More than the kernel's buffers take at once: the alert waits behind it.
    constexpr std::size_t SIZE = 4 * 1024 * 1024;
    // The server has to find all the data, then the alert, then the end of the connection. The
    // last check shows that neither the second close_notify() nor the refused write put another
    // byte on the wire.
    talk(
        [&](Server& server) {
            EXPECT_EQ(server.receive(SIZE), pattern(SIZE, 1));
            EXPECT_TRUE(server.reads_clean_close());
            server.close_notify();
            EXPECT_TRUE(server.ends_here());
        },
        [&](TlsSocket& socket) -> asio::awaitable<void> {
            // Both operations run at once on one executor, the write started first, so
            // close_notify() finds it unfinished and has to queue. The temporary buffer lives
            // until the whole expression ends, past both of them.
            const auto [written, closed] =
                co_await (socket.write(pattern(SIZE, 1)) && socket.close_notify());
            EXPECT_FALSE(written);
            EXPECT_FALSE(closed);
            // A repeated call succeeds without sending anything, while a write after the alert is
            // refused.
            EXPECT_FALSE(co_await socket.close_notify());
            EXPECT_EQ(reason_of(co_await socket.write(pattern(10, 2))), "protocol is shutdown");
            // Closing our direction leaves reading open: the server's close_notify still arrives.
            co_await read_to_close_notify(socket);
        });
}

TEST_P(TlsSocketTest, KeyUpdatesOfThePeerAreFollowedAndAnsweredOnceWhenAsked) {
    talk(
        [&](Server& server) {
            server.send(pattern(100, 1));
            server.update_keys(false);
            server.send(pattern(100, 2));
            // Both requests reach the client while it is only reading. It must follow each change
            // of the server's key to read pattern 3, yet owes one answer, which the server meets
            // before the 100 bytes it echoes.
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

// Without close_notify, the server function simply returns and its socket is closed, which the
// client must report as a truncated stream rather than a normal end.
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
                // The second read shows that the end is lasting: it has to give the same error
                // again, with no bytes.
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
            // Holds the reset back until both writes are under way; sent earlier, it could fail
            // the first before the second had begun to wait.
            both_writing.get_future().wait();
            server.reset();
        },
        [&](TlsSocket& socket) -> asio::awaitable<void> {
            // More than the kernel's buffers take while the server reads nothing.
            const Bytes large(64 * 1024 * 1024, 1);
            const Bytes small(10, 2);
            // Going through the executor once lets the two writes, started before it, reach their
            // waits first. It returns a value because `&&` drops void results, and the binding
            // below takes three names.
            auto signal = [&]() -> asio::awaitable<asio::error_code> {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                both_writing.set_value();
                co_return asio::error_code();
            };
            const auto [first, waiting, ignored] =
                co_await (socket.write(large) && socket.write(small) && signal());
            EXPECT_TRUE(first);
            // The small write was still queued behind the large one, so it has to be told of a
            // failure that was not its own.
            EXPECT_TRUE(waiting);
        });
}

struct Tampering {
    const char* name;
    std::function<void(Bytes&)> alter;  // of one record, header included
    std::string expected;               // OpenSSL's reason
};

TEST_P(TlsSocketTest, AlteredRecordsEndReadingWithTheirReason) {
    // A record starts with a type byte, two version bytes and two length bytes; the body follows
    // from index 5. So r[10] is encrypted data, the last byte is part of the tag, and 22, the
    // handshake type, stands where protected records carry 23.
    const Tampering tamperings[] = {
        {"a byte of the body", [](Bytes& r) { r[10] ^= 1; }, "decryption failed or bad record mac"},
        {"the tag", [](Bytes& r) { r.back() ^= 0x80; }, "decryption failed or bad record mac"},
        {"an unprotected type", [](Bytes& r) { r[0] = 22; }, "unexpected record"},
        {"an old version", [](Bytes& r) { r[2] = 1; }, "wrong version number"},
        {"a length past the limit",
         [](Bytes& r) {
             // Makes the length 0x4201, or 16897, above the 16640 that TLS 1.3 allows. The record
             // itself is far shorter, so the refusal has to come from the header, without waiting
             // for the body.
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
                // 100 bytes fit in one record, so the alteration gets a single one. The unaltered
                // record before it shows that the connection worked until then.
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

// The name becomes part of each test's name, so it must be unique and made of letters, digits and
// underscores. The suite in the tls12 row has no effect, since a TLS 1.2 handshake does not choose
// from that list.
INSTANTIATE_TEST_SUITE_P(
    Versions, TlsSocketTest,
    testing::Values(Version{"tls13_aes128", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
                    Version{"tls13_aes256", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"},
                    Version{"tls13_chacha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"},
                    Version{"tls12", TLS1_2_VERSION, "TLS_AES_128_GCM_SHA256"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmoor
