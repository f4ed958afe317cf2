// The two ends of a TLS connection for the targets that need one: a server with
// a throwaway Ed25519 certificate that sends no tickets, and the engine's
// client, which checks no certificate here.
#pragma once

#include "crypto.hpp"
#include "tls_socket.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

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

inline TlsPair connected_pair(asio::io_context& io, const char* target) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail(target, "socketpair");
    asio::ip::tcp::socket server_socket(io);
    server_socket.assign(asio::ip::tcp::v4(), fds[0]);
    TlsPair pair{ServerStream(std::move(server_socket), server_context()),
                 TlsSocket(io.get_executor(), client_context().native_handle())};
    pair.client.socket().assign(asio::ip::tcp::v4(), fds[1]);
    return pair;
}

}  // namespace quillmoor::fuzz
