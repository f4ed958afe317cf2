// A TCP forwarder on loopback that holds every chunk for a fixed time in each
// direction, standing in for a path to a far gateway (the kernel here has no
// netem). Each connection accepted is forwarded to `target`.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace quillmoor::bench {

class DelayForwarder {
public:
    // Loopback completes a TCP handshake at once where a real path takes a
    // round trip, so the first chunk from the connecting side is held one
    // round trip (2 × `one_way`) longer.
    DelayForwarder(const asio::ip::tcp::endpoint& listen, const asio::ip::tcp::endpoint& target,
                   std::chrono::microseconds one_way);
    ~DelayForwarder();
    DelayForwarder(const DelayForwarder&) = delete;
    DelayForwarder& operator=(const DelayForwarder&) = delete;

    // How late each held chunk left, in milliseconds past its due time.
    std::vector<double> lateness_ms() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::bench
