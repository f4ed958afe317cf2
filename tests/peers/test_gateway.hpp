// A stand-in for Telegram's web gateway: a TLS WebSocket server on its own
// thread that answers each upgrade by a per-Host script, decodes the relay
// init, checks that every data message holds exactly one transport packet,
// and echoes the packets back through the reply stream. Its waits have no
// time limit, since the proxy may keep pooled connections idle for as long as
// it likes; stop() ends everything.
#pragma once

#include <memory>

#include "gateway_log.hpp"
#include "gateway_script.hpp"
#include "test_ca.hpp"

namespace quillmoor::peers {

struct GatewayOptions {
    std::vector<std::string> addresses{"127.0.0.1"};  // all loopback, all on the same port
    std::uint16_t port = 443;                         // 0 picks a free one
    std::map<std::string, Behaviour> hosts;           // by Host header, lower case
    Behaviour default_behaviour;
    bool keep_packets = true;  // benchmarks turn this off and read the counts
};

class TestGateway {
public:
    TestGateway(const TestCa& ca, GatewayOptions options = {});
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    // Scripts apply to the connections that send their upgrade request afterwards.
    void script(const std::string& host, Behaviour behaviour);
    // For connections whose TLS server name is not their Host (domain
    // fronting); they follow `script` for that Host otherwise.
    void script_fronted(const std::string& host, Behaviour behaviour);
    void script_default(Behaviour behaviour);

    std::uint16_t port() const;

    std::vector<GatewayConnection> connections() const;
    std::size_t connection_count(const std::string& host) const;
    std::size_t packet_count() const;
    // Every violation seen, each prefixed with its connection's number and Host.
    std::vector<std::string> violations() const;

    bool wait_until(const ConnectionsCondition& condition, milliseconds timeout) const;
    // Upgrade requests received (whatever the answer).
    bool wait_for_requests(std::size_t count, milliseconds timeout) const;
    bool wait_for_packets(std::size_t count, milliseconds timeout) const;

    // Closes the listeners and drops every connection; idempotent.
    void stop();

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace quillmoor::peers
