// The TLS socket's own record reader (TlsSocket::read_some after a TLS 1.3
// handshake) over a socket pair, against records OpenSSL sealed. The server is
// OpenSSL over memory BIOs: after the handshake it writes the input's
// application data (padded as the input asks), key updates and tickets, and a
// reader of ours beside it follows its records, so that it can seal records of
// any inner type, padding and length where OpenSSL would not; from the first
// of those on it seals every record. Raw bytes and flipped bits may come in
// between. The client reads in pieces of a chosen size, writing a little now
// and then, until the stream ends. What it read must begin with the
// application data sent before the first record this target does not vouch
// for, and be exactly that when it vouches for every record.
//
// Input: a byte for the suite, a byte for the read size, then steps, each a
// byte for its kind and what the kind takes:
//   application data  two bytes of length (the content taken from the input as
//                     far as it goes, a pattern after), a byte of padding
//   key update        a byte: whether ours is requested
//   any record        bytes of inner type, padding and length, the content
//   raw bytes         a byte of length, the bytes
//   ticket            nothing
//   flipped bit       two bytes: where in the next records OpenSSL writes
#include "fuzz_support.hpp"
#include "tls_peers.hpp"

#include "tls_records.hpp"

#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

using namespace quillmoor;
using asio::ip::tcp;
using quillmoor::fuzz::Input;

namespace {

constexpr const char* SUITES[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                  "TLS_CHACHA20_POLY1305_SHA256"};
constexpr std::size_t READ_SIZES[] = {1, 5, 100, 4096, 16383, 16384, 16385, 65536};

asio::io_context& io() {
    static asio::io_context context;
    return context;
}

// Seals `content` of `type` followed by `padding` zeros onto `wire`.
void seal_padded(tls13::RecordProtection& sealer, std::uint8_t type, ByteView content,
                 std::size_t padding, Bytes& wire) {
    // No more than a record's body holds.
    padding = std::min(padding, tls13::MAX_BODY - tls13::TAG_SIZE - 1 - content.size());
    Bytes inner(content.begin(), content.end());
    if (padding > 0) {
        // A type of 0 is one more byte of padding behind the real type.
        inner.push_back(type);
        inner.resize(inner.size() + padding - 1);
        type = 0;
    }
    const std::size_t at = wire.size();
    wire.resize(at + tls13::RecordProtection::sealed_size(inner.size()));
    FUZZ_CHECK(sealer.seal(static_cast<tls13::ContentType>(type), inner, wire.data() + at));
}

// What the server sends once the handshake is done, and the application data
// the client must read of it.
struct Script {
    Bytes wire;
    Bytes vouched;
    bool vouches_for_all = true;
};

// Writes the script: OpenSSL seals while `follower` keeps step with it, the
// follower alone once it has sealed a record of its own.
class ScriptWriter {
public:
    ScriptWriter(fuzz::MemoryServer& server, tls13::RecordProtection follower)
        : server_(server), follower_(std::move(follower)) {
        SSL_set_record_padding_callback(server_.native_handle(), padding_of);
        SSL_set_record_padding_callback_arg(server_.native_handle(), &padding_);
    }

    Script write(Input& in) {
        while (in.left() > 0) {
            switch (in.byte() % 6) {
                case 0:
                    application_data(in);
                    break;
                case 1:
                    key_update(in.byte() & 1);
                    break;
                case 2:
                    any_record(in);
                    break;
                case 3:
                    raw_bytes(in.take(in.byte()));
                    break;
                case 4:
                    ticket();
                    break;
                default:
                    flip_at_ = in.u16();
                    break;
            }
        }
        return std::move(script_);
    }

private:
    static std::size_t padding_of(SSL*, int, std::size_t, void* padding) {
        return *static_cast<std::size_t*>(padding);
    }

    void application_data(Input& in) {
        const std::size_t size = in.u16() % (tls13::MAX_CONTENT + 1);
        const std::size_t padding = in.byte();
        Bytes content(size, 0x5A);
        const ByteView given = in.take(size);
        std::copy(given.begin(), given.end(), content.begin());
        if (!in_step_) {
            seal_padded(follower_, APPLICATION_DATA, content, padding, script_.wire);
            return;
        }
        // OpenSSL writes no record for no data.
        if (content.empty()) return;
        padding_ = padding;
        FUZZ_CHECK(SSL_write(server_.native_handle(), content.data(),
                             static_cast<int>(content.size())) == static_cast<int>(size));
        pass_on(content);
    }

    void key_update(bool request_ours) {
        if (!in_step_) {
            const std::uint8_t update[] = {tls13::KEY_UPDATE, 0, 0, 1,
                                           static_cast<std::uint8_t>(request_ours)};
            seal_padded(follower_, HANDSHAKE, update, 0, script_.wire);
            follower_.update();
            return;
        }
        SSL* ssl = server_.native_handle();
        if (SSL_key_update(
                ssl, request_ours ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1)
            return;
        FUZZ_CHECK(SSL_do_handshake(ssl) == 1);
        pass_on({});
    }

    void ticket() {
        if (!in_step_ || SSL_new_session_ticket(server_.native_handle()) != 1) return;
        FUZZ_CHECK(SSL_do_handshake(server_.native_handle()) == 1);
        pass_on({});
    }

    void any_record(Input& in) {
        const std::uint8_t type = in.byte();
        const std::size_t padding = in.byte();
        seal_padded(follower_, type, in.take(in.byte()), padding, script_.wire);
        in_step_ = false;
        script_.vouches_for_all = false;
    }

    void raw_bytes(ByteView raw) {
        script_.wire.insert(script_.wire.end(), raw.begin(), raw.end());
        script_.vouches_for_all = false;
    }

    // Passes on the records OpenSSL wrote, which the follower opens to keep
    // step: the application data among them must be `data`.
    void pass_on(ByteView data) {
        Bytes records = server_.take_written();
        Bytes opened;
        for (std::size_t at = 0; at < records.size();) {
            FUZZ_CHECK(records.size() - at >= tls13::HEADER_SIZE);
            const ByteView header = ByteView(records).subspan(at, tls13::HEADER_SIZE);
            const auto body = tls13::body_size_of(header);
            FUZZ_CHECK(body.refusal == 0 && records.size() - at - tls13::HEADER_SIZE >= body.size);
            Bytes content(body.size);
            const auto record = follower_.open(
                header, ByteView(records).subspan(at + tls13::HEADER_SIZE, body.size),
                content.data());
            FUZZ_CHECK(record);
            const bool data = record->type == APPLICATION_DATA && record->size > 0;
            if (data)
                opened.insert(opened.end(), content.begin(),
                              content.begin() + static_cast<std::ptrdiff_t>(record->size));
            else if (record->type == HANDSHAKE && content[0] == tls13::KEY_UPDATE)
                follower_.update();
            // The reader takes no more than 32 records in a row without data.
            records_without_data_ = data ? 0 : records_without_data_ + 1;
            if (records_without_data_ > 32) script_.vouches_for_all = false;
            at += tls13::HEADER_SIZE + body.size;
        }
        FUZZ_CHECK(std::equal(opened.begin(), opened.end(), data.begin(), data.end()));
        if (flip_at_ && !records.empty()) {
            records[*flip_at_ % records.size()] ^= 0x10;
            flip_at_.reset();
            script_.vouches_for_all = false;
        }
        script_.wire.insert(script_.wire.end(), records.begin(), records.end());
        if (script_.vouches_for_all)
            script_.vouched.insert(script_.vouched.end(), data.begin(), data.end());
    }

    static constexpr auto APPLICATION_DATA =
        static_cast<std::uint8_t>(tls13::ContentType::application_data);
    static constexpr auto HANDSHAKE = static_cast<std::uint8_t>(tls13::ContentType::handshake);

    fuzz::MemoryServer& server_;
    tls13::RecordProtection follower_;
    Script script_;
    bool in_step_ = true;
    std::size_t records_without_data_ = 0;
    std::size_t padding_ = 0;
    std::optional<std::size_t> flip_at_;
};

asio::awaitable<void> server_side(fuzz::MemoryServer& server, tcp::socket& socket, Input& in,
                                  Script& script) {
    const bool shaken = co_await server.handshake(socket);
    if (!shaken) fuzz::fail("tls_records", "server handshake");
    const SSL_CIPHER* cipher = SSL_get_current_cipher(server.native_handle());
    const auto suite = tls13::suite_of(SSL_CIPHER_get_protocol_id(cipher));
    FUZZ_CHECK(suite);
    script = ScriptWriter(server, tls13::RecordProtection(*suite, fuzz::server_traffic_secret()))
                 .write(in);
    try {
        co_await asio::async_write(socket, asio::buffer(script.wire), asio::use_awaitable);
        socket.shutdown(tcp::socket::shutdown_send);
        // Takes what the client writes until it hangs up.
        std::array<std::uint8_t, 4096> sink{};
        for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
    } catch (const std::system_error&) {
        // The client hung up.
    }
    asio::error_code ignored;
    socket.close(ignored);
}

asio::awaitable<void> client_side(TlsSocket tls, std::size_t read_size, Bytes& read) {
    try {
        co_await tls.handshake();
    } catch (const std::system_error&) {
        fuzz::fail("tls_records", "client handshake");
    }
    FUZZ_CHECK(tls.native_handle() == nullptr);  // the records are its own
    Bytes into(read_size);
    const std::uint8_t reply[] = {1, 2, 3};
    for (std::size_t reads = 0;;) {
        asio::error_code ec;
        const std::size_t n = co_await tls.read_some(into, ec);
        if (ec) {
            FUZZ_CHECK(n == 0);
            break;
        }
        FUZZ_CHECK(n > 0 && n <= into.size());
        read.insert(read.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n));
        // A write now and then sends what a key update asked for along.
        if (++reads % 16 == 1) {
            const asio::error_code write_error = co_await tls.write(reply);
            if (write_error) break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::server_context();
    fuzz::client_context();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    fuzz::MemoryServer server(SUITES[in.byte() % std::size(SUITES)]);
    const std::size_t read_size = READ_SIZES[in.byte() % std::size(READ_SIZES)];

    auto [socket, client] = fuzz::connected_client(io(), "tls_records");
    Script script;
    Bytes read;
    asio::co_spawn(io(), server_side(server, socket, in, script), fuzz::rethrow_failure);
    asio::co_spawn(io(), client_side(std::move(client), read_size, read), fuzz::rethrow_failure);
    fuzz::run_to_end(io());

    FUZZ_CHECK(read.size() >= script.vouched.size());
    FUZZ_CHECK(std::equal(script.vouched.begin(), script.vouched.end(), read.begin()));
    if (script.vouches_for_all) FUZZ_CHECK(read == script.vouched);
    return 0;
}
