// The WebSocket frame reader, RawWebSocket::recv, over a real TLS connection
// on a socket pair: a server made here (a throwaway Ed25519 certificate)
// completes the handshake and sends the fuzz input as the gateway's frames;
// the client side reads messages until the WebSocket closes or the stream
// ends, answering pings and the close as it does with a gateway.
//
// Input: a byte for how many leading bytes arrive together with the upgrade
// response (the reader's read-ahead), a byte for the size of the pieces the
// server sends the rest in, then the bytes.
#include "fuzz_support.hpp"

#include "logging.hpp"
#include "raw_websocket.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

using namespace quillmoor;
using asio::ip::tcp;
using quillmoor::fuzz::Input;

namespace {

constexpr Seconds CLOSE_LIMIT{1};

asio::io_context& io() {
    static asio::io_context context;
    return context;
}

void fail(const char* what) {
    std::fprintf(stderr, "ws_frames set-up: %s failed\n", what);
    std::abort();
}

asio::ssl::context make_server_context() {
    asio::ssl::context context(asio::ssl::context::tls_server);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = X509_new();
    if (!key || !cert) fail("key generation");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("gateway.fuzz.test"), -1, -1,
                               0);
    if (X509_sign(cert, key, nullptr) <= 0) fail("certificate signing");
    SSL_CTX* ctx = context.native_handle();
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        fail("certificate use");
    SSL_CTX_set_num_tickets(ctx, 0);
    X509_free(cert);
    EVP_PKEY_free(key);
    return context;
}

asio::ssl::context& server_context() {
    static asio::ssl::context context = make_server_context();
    return context;
}

asio::ssl::context& client_context() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_verify_mode(asio::ssl::verify_none);
        TlsSocket::keep_record_secrets(c.native_handle());
        return c;
    }();
    return context;
}

using ServerStream = asio::ssl::stream<tcp::socket>;

asio::awaitable<void> gateway(ServerStream& tls, ByteView frames, std::size_t piece) {
    try {
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        for (std::size_t at = 0; at < frames.size();) {
            const std::size_t n = piece ? std::min(piece, frames.size() - at) : frames.size() - at;
            co_await asio::async_write(tls, asio::buffer(frames.data() + at, n),
                                       asio::use_awaitable);
            at += n;
        }
        // The end without a close_notify, as a connection cut short.
        tls.next_layer().shutdown(tcp::socket::shutdown_send);
        // Takes the client's pongs and close frame until it hangs up.
        std::array<std::uint8_t, 4096> sink{};
        for (;;) co_await tls.async_read_some(asio::buffer(sink), asio::use_awaitable);
    } catch (const std::system_error&) {
        // The client hung up.
    }
    asio::error_code ignored;
    tls.next_layer().close(ignored);
}

asio::awaitable<void> proxy_side(RawWebSocket::Stream tls, Bytes read_ahead) {
    try {
        co_await tls.handshake();
    } catch (const std::system_error&) {
        fail("TLS handshake");
    }
    RawWebSocket ws(std::move(tls), std::move(read_ahead));
    try {
        for (;;) {
            const auto message = co_await ws.recv();
            if (!message) break;
            if (!message->empty()) (*message)[0] ^= 0xFF;  // the caller's to change in place
        }
    } catch (const WsProtocolError&) {
        // A frame over the limit.
    } catch (const std::system_error&) {
        // The stream ended.
    }
    co_await ws.close(CLOSE_LIMIT);
    FUZZ_CHECK(ws.is_closed());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine_log().set_level(spdlog::level::debug);
    server_context();
    client_context();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::size_t ahead = in.byte();
    const std::size_t piece = in.byte();
    const ByteView bytes = in.rest();
    const ByteView read_ahead = bytes.first(std::min(ahead, bytes.size()));
    const ByteView frames = bytes.subspan(read_ahead.size());

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    tcp::socket server_socket(io());
    server_socket.assign(tcp::v4(), fds[0]);
    ServerStream server(std::move(server_socket), server_context());
    RawWebSocket::Stream client(io().get_executor(), client_context().native_handle());
    client.socket().assign(tcp::v4(), fds[1]);

    asio::co_spawn(io(), gateway(server, frames, piece), fuzz::rethrow_failure);
    asio::co_spawn(io(), proxy_side(std::move(client), Bytes(read_ahead.begin(), read_ahead.end())),
                   fuzz::rethrow_failure);
    fuzz::run_to_end(io());
    return 0;
}
