/*
 * Accepts TLS connections, reads one request head from each, replies to it and keeps a record of
 * it. Server::serve handles an accepted socket from start to end: handshake, read to the blank
 * line, parse_request, then the current Answer and format_reply, and last the write. One mutex
 * guards both the Answer and the record, so a test can swap the answer or read the requests while
 * connections are being served. A request body is not parsed.
 */
#include "https_test_server.hpp"

#include <algorithm>
#include <mutex>
#include <sstream>

#include <openssl/ssl.h>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "accepting_server.hpp"

namespace quillmoor::peers {

namespace {

SeenRequest parse_request(const std::string& head) {
    SeenRequest request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // Takes what lies between the first and the last space: in "GET /a HTTP/1.1" they are at 3 and
    // 6, so two characters from 4 give "/a".
    request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    while (std::getline(lines, line) && line != "\r") {
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        // Skips the colon and one space and drops the trailing CR: "Host: x\r" has its colon at 4
        // and size 8, leaving one character from 6. A repeated header keeps its last value.
        request.headers[name] = line.substr(colon + 2, line.size() - colon - 3);
    }
    return request;
}

// Content-Length and Connection are added here, so a Reply that lists them in its own headers
// would send them twice.
std::string format_reply(const Reply& reply) {
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    return text + "Connection: close\r\n\r\n" + reply.body;
}

}  // namespace

Answer always(Reply reply) {
    return [reply](const SeenRequest&) { return reply; };
}

struct TestHttpsServer::Server {
    Server(const TestCa& ca, const std::string& address, unsigned short port, Answer answer)
        : tls(ca.server_context()),
          answer(std::move(answer)),
          accepting({asio::ip::make_address(address), port},
                    [this](asio::ip::tcp::socket socket) { return serve(std::move(socket)); }) {}

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        std::string head;
        co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                        asio::use_awaitable);
        SeenRequest request = parse_request(head);
        // Null when the client sent no server name; the record then holds an empty one.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        request.server_name = name ? name : "";
        std::string reply;
        {
            // The callback runs with the mutex held, so it must not call this server's answer() or
            // requests(), which lock it too. Storing the request before the write means a client
            // that has its reply will find the request recorded.
            std::lock_guard lock(mutex);
            reply = format_reply(answer(request));
            requests.push_back(std::move(request));
        }
        co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
    }

    asio::ssl::context tls;
    mutable std::mutex mutex;
    Answer answer;
    std::vector<SeenRequest> requests;
    AcceptingServer accepting;  // last: its connections use the members above
};

TestHttpsServer::TestHttpsServer(const TestCa& ca, const std::string& address, unsigned short port)
    : TestHttpsServer(ca, address, port, always({.status = 404, .reason = "Not Found"})) {}

TestHttpsServer::TestHttpsServer(const TestCa& ca, const std::string& address, unsigned short port,
                                 Answer answer)
    : server_(std::make_unique<Server>(ca, address, port, std::move(answer))) {}

// Defaulted here because unique_ptr needs the complete Server type to delete it.
TestHttpsServer::~TestHttpsServer() = default;

// Asks the listening socket, so a request for port 0 yields the port really bound.
unsigned short TestHttpsServer::port() const {
    return server_->accepting.local_endpoint().port();
}

std::string TestHttpsServer::base_url() const {
    const auto endpoint = server_->accepting.local_endpoint();
    return "https://" + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

void TestHttpsServer::answer(Answer answer) {
    std::lock_guard lock(server_->mutex);
    server_->answer = std::move(answer);
}

std::vector<SeenRequest> TestHttpsServer::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->requests;
}

}  // namespace quillmoor::peers
