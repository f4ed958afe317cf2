#include "raw_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quillmoor::test {

namespace {

// Must directly follow the failed call, before anything else can change errno.
[[noreturn]] void fail(const char* call) {
    throw std::system_error(errno, std::generic_category(), call);
}

}  // namespace

const char* name_of(StreamEnd end) {
    switch (end) {
        case StreamEnd::open:
            return "still open";
        case StreamEnd::fin:
            return "FIN";
        case StreamEnd::reset:
            return "RST";
    }
    return "?";
}

// Plain system calls rather than an event loop's sockets: a loop opens
// descriptors of its own, which would blur the counts of a process whose
// descriptors a row measures.
ProbeSocket ProbeSocket::connect(const std::string& address, std::uint16_t port,
                                 std::optional<int> receive_buffer) {
    // The descriptor gets its owner at once, so a throw from any later step closes it.
    ProbeSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd_ < 0) fail("socket");
    if (receive_buffer)
        ::setsockopt(socket.fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    // Every peer is local: a connection is made or refused at once.
    const asio::ip::tcp::endpoint target(asio::ip::make_address(address), port);
    if (::connect(socket.fd_, target.data(), static_cast<socklen_t>(target.size())) != 0)
        fail("connect");
    // Turns off Nagle's algorithm, so a small packet leaves at once instead of waiting for an
    // earlier one to be acknowledged.
    const int on = 1;
    ::setsockopt(socket.fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

// The source is left with -1, so its destructor closes nothing.
ProbeSocket::ProbeSocket(ProbeSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_)), end_(other.end_) {}

ProbeSocket::~ProbeSocket() {
    close();
}

// One send may take only part of the data: if 60 of 100 bytes go out, the next round offers the
// last 40. An interrupted call repeats with the same bytes. MSG_NOSIGNAL makes a broken connection
// an exception here rather than a SIGPIPE that would kill the test process.
void ProbeSocket::write_all(peers::ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EINTR) fail("send");
        if (sent > 0) bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
}

void ProbeSocket::shutdown_sending() {
    ::shutdown(fd_, SHUT_WR);
}

void ProbeSocket::close() {
    // The field is cleared along with the close, so a second call or the destructor can't close a
    // number the system has since given to something else.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// A timeout or a failed poll changes nothing; read_until decides whether to try again. A reset
// also wakes the poll, as error events are reported without being asked for, and recv then returns
// the error.
void ProbeSocket::read_once(milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return;
    std::uint8_t chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) received_.insert(received_.end(), chunk, chunk + got);
    if (got == 0) end_ = StreamEnd::fin;
    // Every receive error but an interruption counts as a reset, not just ECONNRESET.
    if (got < 0 && errno != EINTR) end_ = StreamEnd::reset;
}

void ProbeSocket::read_until(const std::function<bool()>& enough, milliseconds timeout) {
    // Fixed once, so a peer that trickles bytes can't stretch the wait: after 200 ms of a 500 ms
    // timeout, the next read gets at most 300.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!enough() && end_ == StreamEnd::open) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= milliseconds(0)) return;
        read_once(left);
    }
}

StreamEnd ProbeSocket::read_until_end(milliseconds timeout) {
    read_until([] { return false; }, timeout);
    return end_;
}

bool ProbeSocket::read_at_least(std::size_t size, milliseconds timeout) {
    const auto enough = [&] { return received_.size() >= size; };
    read_until(enough, timeout);
    // Asked again because the loop may also have stopped at the deadline or the end of the stream.
    return enough();
}

RawClient::RawClient(ProbeSocket socket, peers::Transport transport, peers::InitStreams streams)
    : socket_(std::move(socket)), transport_(transport), streams_(std::move(streams)) {}

RawClient RawClient::connect(const std::string& address, std::uint16_t port, peers::ByteView secret,
                             std::int16_t dc, peers::Transport transport,
                             std::optional<int> receive_buffer) {
    peers::MadeInit init = peers::make_client_init(secret, peers::tag_of(transport), dc);
    ProbeSocket socket = ProbeSocket::connect(address, port, receive_buffer);
    socket.write_all(init.bytes);
    return RawClient(std::move(socket), transport, std::move(init.streams));
}

peers::Bytes RawClient::send_packet(peers::ByteView payload) {
    peers::Bytes packet = peers::frame_packet(transport_, payload);
    socket_.write_all(streams_.forward.apply(packet));
    return packet;
}

peers::Bytes RawClient::plain_received() {
    const peers::Bytes& wire = socket_.received();
    // Decrypts only what is new: with 150 bytes received and 100 already done, the last 50. It
    // doesn't read from the socket, so a caller first waits with read_at_least or read_until_end.
    const peers::Bytes fresh = streams_.backward.apply(peers::ByteView(wire).subspan(decrypted_));
    plain_.insert(plain_.end(), fresh.begin(), fresh.end());
    decrypted_ = wire.size();
    return plain_;
}

}  // namespace quillmoor::test
