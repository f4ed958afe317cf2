#pragma once

#include "config.hpp"
#include "timeout.hpp"

#include <asio/ip/tcp.hpp>

namespace quillmoor {

// How a connection whose peer fell silent is found dead. Idle, the kernel
// probes it with keepalives; with our data unacknowledged (a vanished peer, or
// one advertising a zero window) it gives up after `user_timeout`.
struct Keepalive {
    Seconds idle{60};  // quiet time before the first probe
    Seconds interval{20};
    int probes = 3;
    Seconds user_timeout{120};

    // A peer gone silent is found within about `bound`, idle or not.
    static Keepalive within(Seconds bound) { return {bound / 2, bound / 6, 3, bound}; }
};

struct SocketTuning {
    int buffer_size = DEFAULT_BUFFER_SIZE;
    Keepalive keepalive;
};

// TCP_NODELAY, keepalive and the user timeout, then kernel receive and send
// buffers of `buffer_size` bytes; failures leave the socket as it was.
void set_sock_opts(asio::ip::tcp::socket& socket, const SocketTuning& tuning);

// Whether the peer has ended or reset the connection, told without reading:
// a pooled connection in that state is no use to a session.
bool peer_gone(asio::ip::tcp::socket& socket);

}  // namespace quillmoor
