/*
 * Sets the kernel options of an open TCP socket and tells, without blocking, whether its peer has
 * left. Failures are taken as error codes, so tuning never throws for a refused option and the
 * ones after it in the keepalive group are still tried.
 */
#include "socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <asio/detail/socket_option.hpp>

namespace quillmoor {

namespace {

template <int Name>
using TcpInteger = asio::detail::socket_option::integer<IPPROTO_TCP, Name>;

// The kernel counts keepalive times in whole seconds, at least one.
int whole_seconds(Seconds duration) {
    // Rounds to the nearest second: an interval of 10 s / 6, about 1.67, becomes 2, while 0.2
    // would round to 0 and is raised to 1.
    return std::max(1, static_cast<int>(std::lround(duration.count())));
}

void set_keepalive(asio::ip::tcp::socket& socket, const Keepalive& keepalive) {
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(TcpInteger<TCP_KEEPIDLE>(whole_seconds(keepalive.idle)), ignored);
    socket.set_option(TcpInteger<TCP_KEEPINTVL>(whole_seconds(keepalive.interval)), ignored);
    socket.set_option(TcpInteger<TCP_KEEPCNT>(std::max(1, keepalive.probes)), ignored);
    // This option counts in milliseconds, unlike the keepalive times: 120 s becomes 120000.
    const auto user_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(keepalive.user_timeout).count();
    socket.set_option(TcpInteger<TCP_USER_TIMEOUT>(static_cast<int>(user_timeout)), ignored);
}

}  // namespace

void set_sock_opts(asio::ip::tcp::socket& socket, const SocketTuning& tuning) {
    if (!socket.is_open()) return;
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    set_keepalive(socket, tuning.keepalive);
    asio::error_code ec;
    socket.set_option(asio::socket_base::receive_buffer_size(tuning.buffer_size), ec);
    if (!ec) socket.set_option(asio::socket_base::send_buffer_size(tuning.buffer_size), ec);
}

bool peer_gone(asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return true;
    pollfd entry{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    // The zero timeout makes poll return at once. If poll itself fails, nothing is known against
    // the peer, so it counts as present.
    if (::poll(&entry, 1, 0) < 0) return false;
    // Unread data alone (POLLIN) does not count as gone, but a peer that has shut down its sending
    // side does, even with data still unread.
    return entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL);
}

}  // namespace quillmoor
