/*
 * Accepts TCP connections on an event loop run by one thread and starts a detached coroutine for
 * each, so a connection that waits does not hold up the next accept.
 */
#include "accepting_server.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmoor::peers {

AcceptingServer::AcceptingServer(const asio::ip::tcp::endpoint& endpoint, ServeConnection serve)
    : serve_(std::move(serve)), acceptor_(io_, endpoint) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    // The accept loop is queued first, so run() finds work and does not return at once.
    thread_ = std::thread([this] { io_.run(); });
}

AcceptingServer::~AcceptingServer() {
    io_.stop();
    thread_.join();
}

asio::ip::tcp::endpoint AcceptingServer::local_endpoint() const {
    return acceptor_.local_endpoint();
}

asio::awaitable<void> AcceptingServer::accept_loop() {
    for (;;) {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        asio::co_spawn(io_, serve_(std::move(socket)), asio::detached);
    }
}

}  // namespace quillmoor::peers
