/*
 * Plays a scripted TLS peer: each accepted connection runs `serve`, which does the handshake,
 * reads one request head, asks the script for an answer, records the request and sends the answer.
 * It then closes the connection or holds it open. Connections and the test's `seen()` share the
 * record under one mutex.
 */
#include "upgrade_test_server.hpp"

#include <mutex>

#include <openssl/ssl.h>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "accepting_server.hpp"

namespace quillmoor::peers {

struct UpgradeTestServer::Server {
    Server(const TestCa& ca, const std::string& address, UpgradeScript script)
        : tls(ca.server_context()),
          script(std::move(script)),
          accepting({asio::ip::make_address(address), 443},
                    [this](asio::ip::tcp::socket socket) { return serve(std::move(socket)); }) {}

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        SeenUpgrade request;
        const std::size_t head_size = co_await asio::async_read_until(
            stream, asio::dynamic_buffer(request.head), "\r\n\r\n", asio::use_awaitable);
        // The read may take in bytes past the empty line; `head_size` counts up to and including
        // that line, so the resize drops the rest.
        request.head.resize(head_size);
        // The result is null when the client names no server, which is recorded as an empty
        // string.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        request.server_name = name ? name : "";
        ScriptedAnswer answer;
        {
            // One lock covers the script call and the record, so calls never overlap and the
            // record keeps their order. The script must not call `seen()`, which would wait for
            // this same mutex. Recording before the write means that a client holding its answer
            // finds its request listed.
            std::lock_guard lock(mutex);
            answer = script(request);
            seen.push_back(std::move(request));
        }
        co_await asio::async_write(stream, asio::buffer(answer.bytes), asio::use_awaitable);
        if (answer.close) {
            co_await stream.async_shutdown(asio::use_awaitable);
            co_return;
        }
        // Silence: reading ends only with the client's close.
        char ignored;
        // The loop has no exit of its own: the read throws once the client is gone, and that ends
        // the coroutine.
        for (;;) co_await stream.async_read_some(asio::buffer(&ignored, 1), asio::use_awaitable);
    }

    asio::ssl::context tls;
    mutable std::mutex mutex;
    UpgradeScript script;
    std::vector<SeenUpgrade> seen;
    AcceptingServer accepting;  // last: its connections use the members above
};

UpgradeTestServer::UpgradeTestServer(const TestCa& ca, const std::string& address,
                                     UpgradeScript script)
    : server_(std::make_unique<Server>(ca, address, std::move(script))) {}

UpgradeTestServer::~UpgradeTestServer() = default;

std::vector<SeenUpgrade> UpgradeTestServer::seen() const {
    std::lock_guard lock(server_->mutex);
    return server_->seen;
}

}  // namespace quillmoor::peers
