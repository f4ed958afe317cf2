#include "raw_client.hpp"

#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include <utility>

namespace quillmoor::test {

namespace {

// Blocking calls never run the loop; sockets only need one to belong to.
asio::io_context& blocking_context() {
    static asio::io_context context;
    return context;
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

ProbeSocket ProbeSocket::connect(const std::string& address, std::uint16_t port,
                                 std::optional<int> receive_buffer) {
    asio::ip::tcp::socket socket(blocking_context());
    socket.open(asio::ip::tcp::v4());
    if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    // Every peer is local: a connection is made or refused at once.
    socket.connect({asio::ip::make_address(address), port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    return ProbeSocket(std::move(socket));
}

void ProbeSocket::write_all(peers::ByteView bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
}

void ProbeSocket::shutdown_sending() {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void ProbeSocket::close() {
    socket_.close();
}

void ProbeSocket::read_once(milliseconds timeout) {
    pollfd entry{socket_.native_handle(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return;
    std::uint8_t chunk[65536];
    asio::error_code error;
    const std::size_t got = socket_.read_some(asio::buffer(chunk), error);
    received_.insert(received_.end(), chunk, chunk + got);
    if (error && error != asio::error::interrupted)
        end_ = error == asio::error::eof ? StreamEnd::fin : StreamEnd::reset;
}

void ProbeSocket::read_until(const std::function<bool()>& enough, milliseconds timeout) {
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
    const peers::Bytes packet = peers::frame_packet(transport_, payload);
    socket_.write_all(streams_.forward.apply(packet));
    return packet;
}

peers::Bytes RawClient::plain_received() {
    const peers::Bytes& wire = socket_.received();
    const peers::Bytes fresh = streams_.backward.apply(peers::ByteView(wire).subspan(decrypted_));
    plain_.insert(plain_.end(), fresh.begin(), fresh.end());
    decrypted_ = wire.size();
    return plain_;
}

}  // namespace quillmoor::test
