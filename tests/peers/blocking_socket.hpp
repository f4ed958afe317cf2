// A blocking TCP connection with a time limit on every wait, for test code
// that plays a client step by step.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "peer_crypto.hpp"

namespace quillmoor::peers {

using std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

Deadline deadline_after(milliseconds timeout);
// What is left until `deadline`, never negative.
milliseconds time_left(Deadline deadline);

class BlockingSocket {
public:
    // Throws std::system_error when the connection cannot be made within `timeout`.
    static BlockingSocket connect(const std::string& address, std::uint16_t port,
                                  milliseconds timeout);

    BlockingSocket(BlockingSocket&& other) noexcept;
    BlockingSocket& operator=(BlockingSocket&& other) noexcept;
    ~BlockingSocket();

    void write_all(ByteView bytes);

    // Whatever arrives first: the bytes, empty when the peer closed or reset
    // the connection, nothing when `timeout` passed.
    std::optional<Bytes> read_some(milliseconds timeout);

    // Everything that arrives until the peer closes or `timeout` passes.
    Bytes read_until_closed(milliseconds timeout);

    // Everything that arrives, and how the connection then ended: by the
    // peer's orderly end or by a reset. Nothing when `timeout` passes first.
    struct Ending {
        Bytes received;
        bool reset = false;
    };
    std::optional<Ending> read_to_end(milliseconds timeout);

    // Ends our sending side; what the peer sends can still be read.
    void shutdown_send();

    // Ends the connection with a reset instead of an orderly close.
    void reset();
    void close();

private:
    explicit BlockingSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quillmoor::peers
