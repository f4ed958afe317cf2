// The TLS socket's own record reader (TlsSocket::read_some after a TLS 1.3
// handshake) over a socket pair. A server made here does the handshake with
// OpenSSL, then writes records of the input's making straight to the socket:
// sealed with the server's traffic secret, padded, of any inner type, or not
// sealed at all. The client reads in pieces of a chosen size, writing a little
// now and then, until the stream ends. What it read must begin with the
// application data sealed before the first record this target does not vouch
// for, and be exactly that when it vouches for every record.
//
// Input: a byte for the suite, a byte for the read size, then records, each a
// byte for its kind and what the kind takes:
//   application data  two bytes of length (the content taken from the input as
//                     far as it goes, a pattern after), a byte of padding
//   key update        a byte: whether ours is requested
//   any record        bytes of inner type, padding and length, the content
//   raw bytes         a byte of length, the bytes
#include "fuzz_support.hpp"
#include "tls_peers.hpp"

#include "tls_records.hpp"

#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

using namespace quillmoor;
using asio::ip::tcp;
using quillmoor::fuzz::Input;

namespace {

using fuzz::ServerStream;

constexpr const char* SUITES[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                  "TLS_CHACHA20_POLY1305_SHA256"};
constexpr std::size_t READ_SIZES[] = {1, 5, 100, 4096, 16383, 16384, 16385, 65536};
constexpr std::uint8_t KEY_UPDATE = 24;

asio::io_context& io() {
    static asio::io_context context;
    return context;
}

// Seals `content` of `type` followed by `padding` zeros onto `wire`.
void seal_padded(tls13::RecordProtection& sealer, std::uint8_t type, ByteView content,
                 std::size_t padding, Bytes& wire) {
    Bytes inner(content.begin(), content.end());
    if (padding > 0) {
        // A type of 0 is one more byte of padding behind the real type.
        inner.push_back(type);
        inner.resize(inner.size() + padding - 1);
        type = 0;
    }
    const std::size_t at = wire.size();
    wire.resize(at + tls13::RecordProtection::sealed_size(inner.size()));
    sealer.seal(static_cast<tls13::ContentType>(type), inner, wire.data() + at);
}

// What the server sends once the handshake is done, and the application data
// the client must read of it.
struct Script {
    Bytes wire;
    Bytes vouched;
    bool vouches_for_all = true;
};

Script script_of(Input& in, tls13::RecordProtection& sealer) {
    Script script;
    while (in.left() > 0) {
        switch (in.byte() % 4) {
            case 0: {
                const std::size_t size = in.u16() % (tls13::MAX_CONTENT + 1);
                const std::size_t padding = in.byte();
                Bytes content(size, 0x5A);
                const ByteView given = in.take(size);
                std::copy(given.begin(), given.end(), content.begin());
                seal_padded(sealer, static_cast<std::uint8_t>(tls13::ContentType::application_data),
                            content, padding, script.wire);
                const bool fits = size + 1 + padding + tls13::TAG_SIZE <= tls13::MAX_BODY;
                script.vouches_for_all = script.vouches_for_all && fits;
                if (script.vouches_for_all)
                    script.vouched.insert(script.vouched.end(), content.begin(), content.end());
                break;
            }
            case 1: {
                const std::uint8_t update[] = {KEY_UPDATE, 0, 0, 1,
                                               static_cast<std::uint8_t>(in.byte() & 1)};
                seal_padded(sealer, static_cast<std::uint8_t>(tls13::ContentType::handshake),
                            update, 0, script.wire);
                sealer.update();
                break;
            }
            case 2: {
                const std::uint8_t type = in.byte();
                const std::size_t padding = in.byte();
                seal_padded(sealer, type, in.take(in.byte()), padding, script.wire);
                script.vouches_for_all = false;
                break;
            }
            default: {
                const ByteView raw = in.take(in.byte());
                script.wire.insert(script.wire.end(), raw.begin(), raw.end());
                script.vouches_for_all = false;
                break;
            }
        }
    }
    return script;
}

asio::awaitable<void> server_side(ServerStream& tls, Input& in, Script& script) {
    try {
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    } catch (const std::system_error&) {
        fuzz::fail("tls_records", "server handshake");
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(tls.native_handle());
    const auto suite = tls13::suite_of(SSL_CIPHER_get_protocol_id(cipher));
    FUZZ_CHECK(suite);
    tls13::RecordProtection sealer(*suite, fuzz::server_traffic_secret());
    script = script_of(in, sealer);
    tcp::socket& socket = tls.next_layer();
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
    const char* suite = SUITES[in.byte() % std::size(SUITES)];
    const std::size_t read_size = READ_SIZES[in.byte() % std::size(READ_SIZES)];

    auto [server, client] = fuzz::connected_pair(io(), "tls_records");
    SSL_set_ciphersuites(server.native_handle(), suite);

    Script script;
    Bytes read;
    asio::co_spawn(io(), server_side(server, in, script), fuzz::rethrow_failure);
    asio::co_spawn(io(), client_side(std::move(client), read_size, read), fuzz::rethrow_failure);
    fuzz::run_to_end(io());

    FUZZ_CHECK(read.size() >= script.vouched.size());
    FUZZ_CHECK(std::equal(script.vouched.begin(), script.vouched.end(), read.begin()));
    if (script.vouches_for_all) FUZZ_CHECK(read == script.vouched);
    return 0;
}
