// Clients of the proxy whose every step a fault row controls: they may stop
// reading, shut down their sending side, and they tell an orderly end of the
// proxy's stream (FIN) from a reset.
#pragma once

#include "obfuscated_init.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quillmoor::test {

using std::chrono::milliseconds;

enum class StreamEnd { open, fin, reset };
const char* name_of(StreamEnd end);

// A plain TCP connection that keeps every byte it receives.
class ProbeSocket {
public:
    // `receive_buffer` (bytes), when given, is set before connecting, so the
    // window it advertises stays that small.
    static ProbeSocket connect(const std::string& address, std::uint16_t port,
                               std::optional<int> receive_buffer = std::nullopt);
    ProbeSocket(ProbeSocket&& other) noexcept;
    ProbeSocket& operator=(ProbeSocket&&) = delete;
    ~ProbeSocket();

    void write_all(peers::ByteView bytes);
    // Also wakes a send blocked on another thread; a connection already gone is left as it is.
    void shutdown_sending();
    void close();
    // Reads what arrives until the peer ends the stream or `timeout` passes.
    StreamEnd read_until_end(milliseconds timeout);
    // Reads until at least `size` bytes are held, the stream ends or `timeout` passes.
    bool read_at_least(std::size_t size, milliseconds timeout);

    const peers::Bytes& received() const { return received_; }

private:
    explicit ProbeSocket(int fd) : fd_(fd) {}
    // One read of what arrives within `timeout`, or of how the stream ended.
    void read_once(milliseconds timeout);
    void read_until(const std::function<bool()>& enough, milliseconds timeout);

    int fd_ = -1;
    peers::Bytes received_;
    StreamEnd end_ = StreamEnd::open;
};

// A "dd" client: the obfuscated init for a DC, then packets of one transport.
class RawClient {
public:
    static RawClient connect(const std::string& address, std::uint16_t port, peers::ByteView secret,
                             std::int16_t dc,
                             peers::Transport transport = peers::Transport::intermediate,
                             std::optional<int> receive_buffer = std::nullopt);

    // Frames `payload` as one packet, sends it and returns the plaintext packet as sent.
    peers::Bytes send_packet(peers::ByteView payload);
    // Everything the proxy sent so far, decrypted.
    peers::Bytes plain_received();

    ProbeSocket& socket() { return socket_; }

private:
    RawClient(ProbeSocket socket, peers::Transport transport, peers::InitStreams streams);

    ProbeSocket socket_;
    peers::Transport transport_;
    peers::InitStreams streams_;
    peers::Bytes plain_;
    std::size_t decrypted_ = 0;  // how much of the socket's bytes `plain_` holds
};

}  // namespace quillmoor::test
