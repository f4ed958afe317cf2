// The far side of the soak: the test gateway with a script for the names of
// each DC that plays a gateway fault, an address that closes every
// connection at once, and the web site fake TLS masks with.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "accepting_server.hpp"
#include "soak_sessions.hpp"
#include "test_ca.hpp"
#include "test_gateway.hpp"

namespace quillmoor::bench {

class SoakPeers {
public:
    SoakPeers();

    std::string ca_file() const { return ca_.ca_path(); }
    // The proxy's --dc-ip arguments that send each DC of the soak where it belongs.
    std::vector<std::string> dc_arguments() const;
    // The proxy's --fake-tls-domain: the masking site's name.
    static std::string masking_domain();
    static std::string masking_answer();

    // Gateway faults as the far side played them, by kind.
    std::map<Kind, std::size_t> faults_played() const;
    std::size_t gateway_connections() const { return gateway_.connections().size(); }
    // What the gateway found wrong in the proxy's WebSocket traffic.
    std::vector<std::string> violations() const { return gateway_.violations(); }

private:
    peers::TestCa ca_;
    peers::TestGateway gateway_;
    std::atomic<std::size_t> closed_at_accept_{0};
    std::atomic<std::size_t> masking_answers_{0};
    // After the counters their connections use.
    peers::AcceptingServer closer_;
    peers::AcceptingServer masking_site_;
};

}  // namespace quillmoor::bench
