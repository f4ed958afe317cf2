#include "socket_options.hpp"

namespace quillmoor {

void set_sock_opts(asio::ip::tcp::socket& socket, int buffer_size) {
    if (!socket.is_open()) return;
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::error_code ec;
    socket.set_option(asio::socket_base::receive_buffer_size(buffer_size), ec);
    if (!ec) socket.set_option(asio::socket_base::send_buffer_size(buffer_size), ec);
}

}  // namespace quillmoor
