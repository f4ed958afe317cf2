// An event loop on its own thread that accepts on an endpoint and runs a
// coroutine for each connection, until it is destroyed.
#pragma once

#include <functional>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace quillmoor::peers {

using ServeConnection = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

class AcceptingServer {
public:
    // Port 0 picks a free one.
    AcceptingServer(const asio::ip::tcp::endpoint& endpoint, ServeConnection serve);
    // Stops the loop and joins its thread, then destroys the suspended
    // connections: an owner whose connections use its members declares this
    // one after them.
    ~AcceptingServer();
    AcceptingServer(const AcceptingServer&) = delete;
    AcceptingServer& operator=(const AcceptingServer&) = delete;

    asio::ip::tcp::endpoint local_endpoint() const;

private:
    asio::awaitable<void> accept_loop();

    ServeConnection serve_;  // outlives the connections that io_ destroys
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace quillmoor::peers
