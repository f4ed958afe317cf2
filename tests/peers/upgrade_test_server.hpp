// A TLS server on port 443 of one loopback address for tests of WebSocket
// upgrade probes: it reads each connection's request head, answers as the
// test's script says for that request, and records every head it read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_ca.hpp"

namespace quillmoor::peers {

struct SeenUpgrade {
    std::string server_name;  // from the TLS handshake
    std::string head;         // the request as sent, up to and including its empty line
};

// `bytes` as they are (possibly none), then a TLS close, or else silence until
// the client goes away.
struct ScriptedAnswer {
    std::string bytes;
    bool close = true;
};

using UpgradeScript = std::function<ScriptedAnswer(const SeenUpgrade&)>;

class UpgradeTestServer {
public:
    // Listens on `address`:443 with the CA's leaf certificate.
    UpgradeTestServer(const TestCa& ca, const std::string& address, UpgradeScript script);
    ~UpgradeTestServer();
    UpgradeTestServer(const UpgradeTestServer&) = delete;
    UpgradeTestServer& operator=(const UpgradeTestServer&) = delete;

    // The requests in the order they were read.
    std::vector<SeenUpgrade> seen() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace quillmoor::peers
