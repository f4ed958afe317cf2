// What the test gateway saw on each connection, shared between its thread and the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "obfuscated_init.hpp"

namespace quillmoor::peers {

struct RelayInitSeen {
    Bytes bytes;
    ProtoTag tag{};
    std::int16_t dc_index = 0;

    Transport transport() const { return *transport_of(tag); }
};

// The gateway records what it saw before it answers it, so a test that has
// received an answer finds its cause already recorded.
struct GatewayConnection {
    std::string local_address;  // the listening address the connection came to
    std::string server_name;    // TLS SNI, empty when none was sent
    std::string request_line;
    std::string path;
    std::string host;
    std::map<std::string, std::string> headers;  // names in lower case
    bool upgraded = false;
    std::optional<RelayInitSeen> init;
    std::size_t message_count = 0;  // data messages after the init
    // Per data message, which read of the TLS stream completed it: messages
    // written in one batch arrive in one record, so they share a number.
    std::vector<std::size_t> message_reads;
    std::uint64_t upstream_bytes = 0;
    std::vector<Bytes> packets;  // plaintext of the messages that held exactly one whole packet
    std::vector<Bytes> pongs;
    std::optional<Bytes> client_close;  // payload of the client's close frame
    std::vector<std::string> violations;
    bool ended = false;
    std::string end_reason;
};

using milliseconds = std::chrono::milliseconds;
using ConnectionsCondition = std::function<bool(const std::vector<GatewayConnection>&)>;

class GatewayLog {
public:
    std::size_t open(std::string local_address);
    void update(std::size_t index, const std::function<void(GatewayConnection&)>& change);
    std::vector<GatewayConnection> snapshot() const;
    bool wait_until(const ConnectionsCondition& condition, milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<GatewayConnection> connections_;
};

}  // namespace quillmoor::peers
