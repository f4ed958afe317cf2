// The two ends of a TLS connection for the targets that need one: a server with
// a throwaway Ed25519 certificate that sends no tickets unless asked, and the
// engine's client, which checks no certificate here. The server is asio's TLS
// stream, or OpenSSL alone over memory BIOs, whose records the target passes on.
#pragma once

#include "crypto.hpp"
#include "tls_socket.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quillmoor::fuzz {

[[noreturn]] inline void fail(const char* target, const char* what) {
    std::fprintf(stderr, "%s set-up: %s failed\n", target, what);
    std::abort();
}

// The last server traffic secret the server context's key log gave.
inline Bytes& server_traffic_secret() {
    static Bytes secret;
    return secret;
}

inline asio::ssl::context make_server_context() {
    asio::ssl::context context(asio::ssl::context::tls_server);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = X509_new();
    if (!key || !cert) fail("tls peer", "key generation");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("gateway.fuzz.test"), -1, -1,
                               0);
    if (X509_sign(cert, key, nullptr) <= 0) fail("tls peer", "certificate signing");
    SSL_CTX* ctx = context.native_handle();
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        fail("tls peer", "certificate use");
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_keylog_callback(ctx, [](const SSL*, const char* line) {
        constexpr std::string_view LABEL = "SERVER_TRAFFIC_SECRET_0 ";
        const std::string_view text(line);
        if (text.substr(0, LABEL.size()) == LABEL)
            server_traffic_secret() = from_hex(text.substr(text.rfind(' ') + 1));
    });
    X509_free(cert);
    EVP_PKEY_free(key);
    return context;
}

inline asio::ssl::context& server_context() {
    static asio::ssl::context context = make_server_context();
    return context;
}

inline asio::ssl::context& client_context() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_verify_mode(asio::ssl::verify_none);
        TlsSocket::keep_record_secrets(c.native_handle());
        return c;
    }();
    return context;
}

using ServerStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The two ends, not yet shaken hands, on a socket pair.
struct TlsPair {
    ServerStream server;
    TlsSocket client;
};

// The client, and the server's socket.
struct ClientPair {
    asio::ip::tcp::socket server;
    TlsSocket client;
};

inline ClientPair connected_client(asio::io_context& io, const char* target) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail(target, "socketpair");
    ClientPair pair{asio::ip::tcp::socket(io),
                    TlsSocket(io.get_executor(), client_context().native_handle())};
    pair.server.assign(asio::ip::tcp::v4(), fds[0]);
    pair.client.socket().assign(asio::ip::tcp::v4(), fds[1]);
    return pair;
}

inline TlsPair connected_pair(asio::io_context& io, const char* target) {
    auto [server_socket, client] = connected_client(io, target);
    return {ServerStream(std::move(server_socket), server_context()), std::move(client)};
}

// The server end as OpenSSL alone drives it: what it writes collects in memory
// until taken, and what it reads is what the handshake fed it.
class MemoryServer {
public:
    explicit MemoryServer(const char* suites) : ssl_(SSL_new(server_context().native_handle())) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!ssl_ || !in || !out) fail("memory server", "SSL_new");
        SSL_set_bio(ssl_, in, out);
        SSL_set_accept_state(ssl_);
        SSL_set_ciphersuites(ssl_, suites);
    }
    ~MemoryServer() { SSL_free(ssl_); }
    MemoryServer(const MemoryServer&) = delete;
    MemoryServer& operator=(const MemoryServer&) = delete;

    SSL* native_handle() { return ssl_; }

    // The handshake with the client at the other end of `socket`; false when it fails.
    asio::awaitable<bool> handshake(asio::ip::tcp::socket& socket) {
        constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
        std::array<std::uint8_t, 4096> received{};
        for (;;) {
            const int result = SSL_do_handshake(ssl_);
            const Bytes written = take_written();
            if (!written.empty()) {
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(written), as_tuple);
                if (ec) co_return false;
            }
            if (result == 1) co_return true;
            if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) co_return false;
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(received), as_tuple);
            if (ec) co_return false;
            BIO_write(SSL_get_rbio(ssl_), received.data(), static_cast<int>(n));
        }
    }

    // What OpenSSL wrote since the last call: whole records.
    Bytes take_written() {
        BIO* written = SSL_get_wbio(ssl_);
        Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(written)));
        if (!bytes.empty()) BIO_read(written, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }

private:
    SSL* ssl_;
};

}  // namespace quillmoor::fuzz
