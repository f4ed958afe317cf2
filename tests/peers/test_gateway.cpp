/*
 * Runs a TLS server on one background thread, which drives an io_context with an accept loop for
 * each address and a coroutine for each connection. A connection gets a log entry when it is
 * accepted, and its session later asks behaviour_for how to act. Test threads change the scripts
 * under scripts_mutex and read results from the log, by snapshot or by waiting on a condition.
 * Shutdown joins the thread first and only then takes apart what it was using.
 */
#include "test_gateway.hpp"

#include <sys/resource.h>

#include <chrono>
#include <numeric>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "gateway_session.hpp"

namespace quillmoor::peers {

namespace {

using asio::ip::tcp;

// A connection counts once its request line has been logged, so those still in the TLS handshake
// are left out.
std::size_t count_requests(const std::vector<GatewayConnection>& connections) {
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(),
                      [](const auto& c) { return !c.request_line.empty(); }));
}

std::size_t count_packets(const std::vector<GatewayConnection>& connections) {
    return std::accumulate(connections.begin(), connections.end(), std::size_t{0},
                           [](std::size_t sum, const auto& c) { return sum + c.packets.size(); });
}

// Every connection holds a descriptor, and benchmarks hold thousands at once.
void lift_descriptor_limit() {
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without privileges, say from 1024 to
    // 4096. The change holds for the whole process; if a call fails, the server carries on with
    // the old limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

struct TestGateway::Server {
    Server(const TestCa& ca, GatewayOptions options)
        : tls(ca.server_context()),
          io(std::make_unique<asio::io_context>()),
          default_behaviour(std::move(options.default_behaviour)),
          keep_packets(options.keep_packets) {
        // Keys are stored in lower case, as behaviour_for looks them up that way. Of two names
        // that differ only in case, emplace keeps the first.
        for (auto& [host, behaviour] : options.hosts)
            hosts.emplace(ascii_lower(host), std::move(behaviour));
        lift_descriptor_limit();
        listen(options.addresses, options.port);
        // Started last, so that the port, the acceptors and the spawned loops are in place before
        // another thread runs. The pending accepts keep run() from returning.
        thread = std::thread([this] { io->run(); });
    }

    void listen(const std::vector<std::string>& addresses, std::uint16_t wanted_port) {
        port = wanted_port;
        for (const std::string& address : addresses) {
            acceptors.emplace_back(*io, tcp::endpoint(asio::ip::make_address(address), port));
            // With port 0 the system picks a port for the first address, and reading it back here
            // makes the remaining addresses bind to the same number.
            port = acceptors.back().local_endpoint().port();
        }
        // Only now: the loops keep references into the vector.
        for (tcp::acceptor& acceptor : acceptors)
            asio::co_spawn(*io, accept_loop(acceptor), asio::detached);
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
        for (;;) {
            // as_tuple hands errors back as values; an exception would end the loop, and with it
            // all accepting on this address.
            auto [error, socket] =
                co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (error) {
                // Out of descriptors or a connection aborted before its accept: the next
                // connections may still be served.
                asio::steady_timer pause(*io, std::chrono::milliseconds(20));
                co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                continue;
            }
            socket.set_option(tcp::no_delay(true));
            const std::size_t index = log.open(socket.local_endpoint().address().to_string());
            // The session receives a callback, not a behaviour, so the script is looked up when
            // the callback runs and changes made after the accept still count.
            SessionSettings settings{
                log, index,
                [this](const std::string& host, const std::string& server_name) {
                    return behaviour_for(host, server_name);
                },
                keep_packets};
            asio::co_spawn(
                *io,
                serve_gateway_connection(TlsStream(std::move(socket), tls), std::move(settings)),
                asio::detached);
        }
    }

    // Looks in fronted_hosts if the names differ, then in hosts, then takes the default. A
    // connection with server name a.test and Host b.test uses b.test's fronted script if there is
    // one, otherwise its ordinary script. The result is a copy, so it stays valid when a test
    // replaces the script after the lock is released.
    Behaviour behaviour_for(const std::string& host, const std::string& server_name) {
        std::lock_guard lock(scripts_mutex);
        if (ascii_lower(server_name) != ascii_lower(host)) {
            const auto fronted = fronted_hosts.find(ascii_lower(host));
            if (fronted != fronted_hosts.end()) return fronted->second;
        }
        const auto found = hosts.find(ascii_lower(host));
        return found == hosts.end() ? default_behaviour : found->second;
    }

    // The order matters: stop() makes run() return, join() makes sure that no other thread still
    // uses the acceptors, and these must go before the context they belong to. After the join the
    // thread is no longer joinable, so a second call returns at once.
    void stop() {
        if (!thread.joinable()) return;
        io->stop();
        thread.join();
        acceptors.clear();
        // Destroying the context destroys the suspended sessions, which closes their sockets.
        io.reset();
    }

    GatewayLog log;
    asio::ssl::context tls;
    // Held by pointer so that stop() can destroy the context, and the sessions in it, while the
    // log and the TLS context they refer to still exist.
    std::unique_ptr<asio::io_context> io;
    std::vector<tcp::acceptor> acceptors;
    // Guards hosts, fronted_hosts and default_behaviour, which test threads write while the server
    // thread reads them.
    std::mutex scripts_mutex;
    std::map<std::string, Behaviour> hosts;
    std::map<std::string, Behaviour> fronted_hosts;
    Behaviour default_behaviour;
    bool keep_packets;
    std::uint16_t port = 0;
    std::thread thread;
};

TestGateway::TestGateway(const TestCa& ca, GatewayOptions options)
    : server_(std::make_unique<Server>(ca, std::move(options))) {}

TestGateway::~TestGateway() {
    // Needed even if the test never calls stop(), because destroying a std::thread that is still
    // joinable terminates the program.
    stop();
}

void TestGateway::script(const std::string& host, Behaviour behaviour) {
    std::lock_guard lock(server_->scripts_mutex);
    server_->hosts[ascii_lower(host)] = std::move(behaviour);
}

void TestGateway::script_fronted(const std::string& host, Behaviour behaviour) {
    std::lock_guard lock(server_->scripts_mutex);
    server_->fronted_hosts[ascii_lower(host)] = std::move(behaviour);
}

void TestGateway::script_default(Behaviour behaviour) {
    std::lock_guard lock(server_->scripts_mutex);
    server_->default_behaviour = std::move(behaviour);
}

std::uint16_t TestGateway::port() const {
    // Read without a lock, since the port is settled in the constructor before the thread starts.
    return server_->port;
}

std::vector<GatewayConnection> TestGateway::connections() const {
    // The log is a member of Server that stop() leaves in place, so results can still be read
    // afterwards.
    return server_->log.snapshot();
}

std::size_t TestGateway::connection_count(const std::string& host) const {
    const auto all = connections();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& c) {
        return ascii_lower(c.host) == ascii_lower(host);
    }));
}

std::size_t TestGateway::packet_count() const {
    return count_packets(connections());
}

std::vector<std::string> TestGateway::violations() const {
    std::vector<std::string> all;
    // One snapshot serves the whole loop, so that numbers, hosts and violations belong together
    // while connections are still coming in.
    const auto snapshot = connections();
    for (std::size_t i = 0; i < snapshot.size(); ++i)
        for (const std::string& violation : snapshot[i].violations)
            all.push_back("connection " + std::to_string(i) + " (" + snapshot[i].host +
                          "): " + violation);
    return all;
}

bool TestGateway::wait_until(const ConnectionsCondition& condition, milliseconds timeout) const {
    return server_->log.wait_until(condition, timeout);
}

// The count is a total since the gateway started, not since this call: after 3 requests, a test
// that expects 2 more passes 5.
bool TestGateway::wait_for_requests(std::size_t count, milliseconds timeout) const {
    return wait_until([count](const auto& all) { return count_requests(all) >= count; }, timeout);
}

bool TestGateway::wait_for_packets(std::size_t count, milliseconds timeout) const {
    return wait_until([count](const auto& all) { return count_packets(all) >= count; }, timeout);
}

void TestGateway::stop() {
    server_->stop();
}

}  // namespace quillmoor::peers
