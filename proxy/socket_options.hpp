#pragma once

#include <asio/ip/tcp.hpp>

namespace quillmoor {

// TCP_NODELAY, then kernel receive and send buffers of `buffer_size` bytes;
// failures leave the socket as it was.
void set_sock_opts(asio::ip::tcp::socket& socket, int buffer_size);

}  // namespace quillmoor
