/*
 * Opens an IPv4 TCP connection and moves bytes over it with calls that block the test's thread.
 * The connect and every read first wait in poll with a limit, and the longer reads turn their
 * timeout into one deadline that all their waits share. The descriptor has a single owner: moves
 * hand it on, and -1 marks a socket that holds none. System failures become std::system_error,
 * except that the reads treat a reset as an end of the connection.
 */
#include "blocking_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmoor::peers {

namespace {

// Takes the code from errno, so it has to follow the failed call directly, before another call
// overwrites it.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback_address(const std::string& address, std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return target;
}

// False means the timeout passed. Poll also wakes for errors and hangups, so true does not promise
// data or a working connection; the call that follows finds out.
bool wait_for(int fd, short events, milliseconds timeout) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0) throw_errno("poll");
    return ready > 0;
}

void set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Connects without blocking so the wait can be bounded.
void connect_within(int fd, const sockaddr_in& target, milliseconds timeout) {
    set_blocking(fd, false);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // EINPROGRESS only says that the handshake goes on in the background; other codes are
        // final.
        if (errno != EINPROGRESS) throw_errno("connect");
        if (!wait_for(fd, POLLOUT, timeout))
            throw std::system_error(std::make_error_code(std::errc::timed_out), "connect");
        // The socket turns writable when the attempt has ended, well or badly; SO_ERROR tells
        // which.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) throw std::system_error(error, std::generic_category(), "connect");
    }
    // Without this, send in write_all would fail with EAGAIN on a full buffer instead of waiting.
    set_blocking(fd, true);
}

}  // namespace

Deadline deadline_after(milliseconds timeout) {
    return std::chrono::steady_clock::now() + timeout;
}

milliseconds time_left(Deadline deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and a wait with it only checks what is
    // already there.
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, milliseconds(0));
}

BlockingSocket BlockingSocket::connect(const std::string& address, std::uint16_t port,
                                       milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    // Owns the descriptor before anything below can throw, so a failed connect still closes it.
    BlockingSocket socket(fd);
    connect_within(fd, loopback_address(address, port), timeout);
    // Each write should leave as its own segment, so cut points reach the peer as cut reads.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

BlockingSocket::BlockingSocket(BlockingSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

BlockingSocket& BlockingSocket::operator=(BlockingSocket&& other) noexcept {
    if (this != &other) {
        // The old descriptor would leak if it were overwritten while open.
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

BlockingSocket::~BlockingSocket() {
    close();
}

void BlockingSocket::write_all(ByteView bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which by default ends the process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw_errno("send");
        }
        // send may take only a part: if 600 of 1000 bytes go out, the next round offers the last
        // 400.
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
}

std::optional<Bytes> BlockingSocket::read_some(milliseconds timeout) {
    if (!wait_for(fd_, POLLIN, timeout)) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // A reset falls through and yields an empty buffer, just like an orderly end; read_to_end
    // tells the two apart.
    if (received < 0 && errno != ECONNRESET) throw_errno("recv");
    buffer.resize(received < 0 ? 0 : static_cast<std::size_t>(received));
    return buffer;
}

Bytes BlockingSocket::read_until_closed(milliseconds timeout) {
    const Deadline deadline = deadline_after(timeout);
    Bytes all;
    for (;;) {
        // Waits only for what remains of the whole limit: with 1000 ms given and a chunk after
        // 300, the next wait gets 700.
        const auto chunk = read_some(time_left(deadline));
        if (!chunk || chunk->empty()) return all;
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
}

std::optional<BlockingSocket::Ending> BlockingSocket::read_to_end(milliseconds timeout) {
    const Deadline deadline = deadline_after(timeout);
    Ending ending;
    Bytes buffer(65536);
    for (;;) {
        if (!wait_for(fd_, POLLIN, time_left(deadline))) return std::nullopt;
        const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno != ECONNRESET) throw_errno("recv");
        ending.reset = received < 0;
        if (received <= 0) return ending;
        ending.received.insert(ending.received.end(), buffer.begin(), buffer.begin() + received);
    }
}

void BlockingSocket::shutdown_send() {
    ::shutdown(fd_, SHUT_WR);
}

void BlockingSocket::reset() {
    // Lingering for zero seconds makes close discard unsent data and send RST instead of FIN.
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

void BlockingSocket::close() {
    // Setting -1 in the same step makes a second close, or the destructor after it, do nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace quillmoor::peers
