#include "bench_clients.hpp"

#include <array>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "websocket_frames.hpp"

namespace quillmoor::bench {

namespace {

using asio::use_awaitable;
constexpr auto as_tuple = asio::experimental::as_tuple(use_awaitable);

const Bytes& secret() {
    static const Bytes bytes = secret_bytes();
    return bytes;
}

// One buffer for the non-blocking reads of every connection on this thread:
// each read is taken out of it before anything else runs.
std::span<std::uint8_t> shared_read_buffer() {
    thread_local std::array<std::uint8_t, 64 * 1024> buffer;
    return buffer;
}

}  // namespace

tcp::endpoint endpoint_of(const std::string& address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

awaitable<void> ProxyClient::open(const tcp::endpoint& proxy, std::int16_t dc,
                                  ByteView first_payload) {
    co_await socket_.async_connect(proxy, use_awaitable);
    socket_.set_option(tcp::no_delay(true));
    socket_.non_blocking(true);
    peers::MadeInit init = peers::make_client_init(secret(), peers::tag_of(transport), dc);
    Bytes wire = std::move(init.bytes);
    streams_.emplace(std::move(init.streams));
    if (!first_payload.empty()) {
        Bytes packet = peers::frame_packet(transport, first_payload);
        streams_->forward.apply_in_place(packet);
        wire.insert(wire.end(), packet.begin(), packet.end());
    }
    co_await asio::async_write(socket_, asio::buffer(wire), use_awaitable);
}

awaitable<void> ProxyClient::send_packet(ByteView payload) {
    Bytes packet = peers::frame_packet(transport, payload);
    streams_->forward.apply_in_place(packet);
    co_await asio::async_write(socket_, asio::buffer(packet), use_awaitable);
}

awaitable<peers::Packet> ProxyClient::recv_packet() {
    for (;;) {
        if (auto packet = peers::take_packet(transport, plain_in_)) co_return std::move(*packet);
        co_await wait_readable();
        const auto buffer = shared_read_buffer();
        asio::error_code error;
        const std::size_t count =
            socket_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
        if (error == asio::error::would_block || error == asio::error::try_again) continue;
        if (error) throw std::system_error(error);
        const auto data = buffer.first(count);
        streams_->backward.apply_in_place(data);
        plain_in_.insert(plain_in_.end(), data.begin(), data.end());
    }
}

awaitable<void> ProxyClient::write_plain(std::span<std::uint8_t> plain) {
    streams_->forward.apply_in_place(plain);
    co_await asio::async_write(socket_, asio::buffer(plain.data(), plain.size()), use_awaitable);
}

awaitable<std::size_t> ProxyClient::read_plain(std::span<std::uint8_t> into) {
    const std::size_t count =
        co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), use_awaitable);
    streams_->backward.apply_in_place(into.first(count));
    co_return count;
}

awaitable<void> ProxyClient::wait_readable() {
    co_await socket_.async_wait(tcp::socket::wait_read, use_awaitable);
}

awaitable<void> GatewayClient::open(const tcp::endpoint& gateway, const std::string& host,
                                    std::int16_t dc) {
    co_await stream_.next_layer().async_connect(gateway, use_awaitable);
    stream_.next_layer().set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
    stream_.set_verify_callback(asio::ssl::host_name_verification(host));
    co_await stream_.async_handshake(asio::ssl::stream_base::client, use_awaitable);

    const std::string request = "GET /apiws HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " +
                                peers::base64(peers::random_bytes(16)) +
                                "\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Protocol: binary\r\n\r\n";
    co_await asio::async_write(stream_, asio::buffer(request), use_awaitable);
    std::string head;
    const std::size_t end = co_await asio::async_read_until(stream_, asio::dynamic_buffer(head),
                                                            "\r\n\r\n", use_awaitable);
    if (!head.starts_with("HTTP/1.1 101 "))
        throw std::runtime_error("the gateway did not upgrade: " + head.substr(0, head.find('\r')));
    wire_in_.assign(head.begin() + static_cast<std::ptrdiff_t>(end), head.end());

    relay_.emplace(peers::make_relay_init(peers::tag_of(transport), dc));
    const Bytes frame =
        peers::encode_frame(peers::Opcode::binary, relay_->bytes, peers::random_mask());
    co_await asio::async_write(stream_, asio::buffer(frame), use_awaitable);
}

awaitable<void> GatewayClient::send_packet(ByteView payload) {
    Bytes packet = peers::frame_packet(transport, payload);
    relay_->streams.forward.apply_in_place(packet);
    const Bytes frame = peers::encode_frame(peers::Opcode::binary, packet, peers::random_mask());
    co_await asio::async_write(stream_, asio::buffer(frame), use_awaitable);
}

awaitable<peers::Packet> GatewayClient::recv_packet() {
    for (;;) {
        if (auto packet = peers::take_packet(transport, plain_in_)) co_return std::move(*packet);
        const auto header = peers::parse_frame_header(wire_in_);
        if (header && wire_in_.size() >= header->header_size + header->payload_size) {
            const auto start = wire_in_.begin() + static_cast<std::ptrdiff_t>(header->header_size);
            const auto end = start + static_cast<std::ptrdiff_t>(header->payload_size);
            if (header->opcode == peers::Opcode::binary) {
                Bytes payload(start, end);
                relay_->streams.backward.apply_in_place(payload);
                plain_in_.insert(plain_in_.end(), payload.begin(), payload.end());
            } else if (header->opcode == peers::Opcode::close) {
                throw std::runtime_error("the gateway closed the WebSocket");
            }
            wire_in_.erase(wire_in_.begin(), end);
            continue;
        }
        const std::size_t count =
            co_await stream_.async_read_some(asio::buffer(chunk_), use_awaitable);
        wire_in_.insert(wire_in_.end(), chunk_.begin(),
                        chunk_.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

void PacketCounter::feed(ByteView plain) {
    bytes_ += plain.size();
    while (!plain.empty()) {
        if (body_left_ > 0) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, plain.size()));
            body_left_ -= take;
            plain = plain.subspan(take);
            if (body_left_ == 0) ++packets_;
            continue;
        }
        header_ |= std::uint32_t{plain[0]} << (8 * header_have_);
        plain = plain.subspan(1);
        if (++header_have_ < 4) continue;
        body_left_ = header_ & 0x7FFFFFFFU;
        header_ = 0;
        header_have_ = 0;
        if (body_left_ == 0) ++packets_;
    }
}

awaitable<tcp::socket> connect_when_listening(tcp::endpoint endpoint,
                                              std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        tcp::socket socket(executor);
        auto [error] = co_await socket.async_connect(endpoint, as_tuple);
        if (!error) co_return socket;
        if (error != asio::error::connection_refused || Clock::now() > deadline)
            throw std::system_error(error, "connect to port " + std::to_string(endpoint.port()));
        asio::steady_timer pause(executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(use_awaitable);
    }
}

void run_task(asio::io_context& io, const std::function<awaitable<void>()>& task,
              std::chrono::milliseconds limit, const std::string& what) {
    bool done = false;
    std::exception_ptr failure;
    io.restart();
    asio::co_spawn(io, task(), [&](std::exception_ptr error) {
        done = true;
        failure = error;
    });
    const auto deadline = Clock::now() + limit;
    while (!done && Clock::now() < deadline && !io.stopped()) io.run_one_until(deadline);
    if (failure) std::rethrow_exception(failure);
    if (!done)
        throw std::runtime_error(what + " did not finish within " +
                                 std::to_string(limit.count() / 1000) + " s");
}

}  // namespace quillmoor::bench
