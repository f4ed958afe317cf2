#include "bench_clients.hpp"

#include <array>
#include <cstring>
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
// Hands errors back as a value instead of throwing, so that connect_when_listening can look at the
// error and try again.
constexpr auto as_tuple = asio::experimental::as_tuple(use_awaitable);

// Decoded from hex once, on the first call; later connections reuse the same bytes.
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

awaitable<void> ObfuscatedClient::open(const tcp::endpoint& proxy, std::int16_t dc,
                                       ByteView first_payload) {
    co_await socket_.async_connect(proxy, use_awaitable);
    socket_.set_option(tcp::no_delay(true));
    co_await greet();
    // recv_packet calls the synchronous read_some, which would otherwise block the whole thread,
    // and every other connection on it, when nothing has arrived.
    socket_.non_blocking(true);
    peers::MadeInit init = peers::make_client_init(secret(), peers::tag_of(transport), dc);
    Bytes stream = std::move(init.bytes);
    streams_.emplace(std::move(init.streams));
    if (!first_payload.empty()) {
        Bytes packet = peers::frame_packet(transport, first_payload);
        // Only the packet goes through the forward stream here; the init's bytes are sent just as
        // make_client_init returned them. Later packets carry on from the state this leaves.
        streams_->forward.apply_in_place(packet);
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    co_await write_stream(stream);
}

awaitable<void> ObfuscatedClient::send_packet(ByteView payload) {
    Bytes packet = peers::frame_packet(transport, payload);
    co_await write_plain(packet);
}

// Packets already buffered are returned before the socket is touched, so one read that brought
// several packets serves several calls. Bytes of an unfinished packet stay in plain_in_ for the
// next round or the next call. The end of the connection surfaces as a thrown system_error.
awaitable<peers::Packet> ObfuscatedClient::recv_packet() {
    for (;;) {
        if (auto packet = peers::take_packet(transport, plain_in_)) co_return std::move(*packet);
        co_await wait_readable();
        // Nothing may suspend between here and the insert into plain_in_: another connection's
        // coroutine could then run and overwrite the shared buffer.
        const auto buffer = shared_read_buffer();
        asio::error_code error;
        const std::size_t count =
            socket_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
        // Readiness is only a hint, so a read that finds nothing goes back to waiting rather than
        // failing.
        if (error == asio::error::would_block || error == asio::error::try_again) continue;
        if (error) throw std::system_error(error);
        const auto plain = take_stream(buffer.first(count));
        plain_in_.insert(plain_in_.end(), plain.begin(), plain.end());
    }
}

awaitable<void> ObfuscatedClient::write_plain(std::span<std::uint8_t> plain) {
    streams_->forward.apply_in_place(plain);
    co_await write_stream(plain);
}

// The end of the connection is thrown by the read, so a result of 0 does not mean that the stream
// has ended.
awaitable<std::size_t> ObfuscatedClient::read_plain(std::span<std::uint8_t> into) {
    const std::size_t count =
        co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), use_awaitable);
    co_return take_stream(into.first(count)).size();
}

awaitable<void> ObfuscatedClient::wait_readable() {
    co_await socket_.async_wait(tcp::socket::wait_read, use_awaitable);
}

// One write at a time per client: the ranges point into `stream` and into storage that the next
// frame() call reuses, and both must stay as they are until the write completes. The bytes are
// counted before the write, so a failed write is counted too.
awaitable<void> ObfuscatedClient::write_stream(ByteView stream) {
    const std::vector<asio::const_buffer> wire = frame(stream);
    wire_written_ += asio::buffer_size(wire);
    co_await asio::async_write(socket_, wire, use_awaitable);
}

// Framing has to come out first, because only the stream's own bytes may pass through the backward
// stream. A read of a 5-byte record header and 100 bytes of data adds 105 to wire_read_ and
// returns a span of 100.
std::span<std::uint8_t> ObfuscatedClient::take_stream(std::span<std::uint8_t> wire) {
    wire_read_ += wire.size();
    const auto stream = wire.first(unframe(wire));
    streams_->backward.apply_in_place(stream);
    return stream;
}

// Reads and writes the socket directly, so the handshake is not part of the wire byte counts.
// Records are gathered whole into `flight`, since the check at the end runs over the proxy's
// entire answer together with the random of this very hello.
awaitable<void> FakeTlsProxyClient::greet() {
    const peers::ClientHello hello = peers::make_client_hello(secret(), domain_);
    co_await asio::async_write(socket(), asio::buffer(hello.record), use_awaitable);
    // The proxy's flight ends with its one application-data record; nothing
    // follows before the init.
    Bytes wire, flight;
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
        const auto record = peers::take_record(wire);
        if (!record) {
            const std::size_t count =
                co_await socket().async_read_some(asio::buffer(chunk), use_awaitable);
            wire.insert(wire.end(), chunk.begin(),
                        chunk.begin() + static_cast<std::ptrdiff_t>(count));
            continue;
        }
        flight.insert(flight.end(), record->bytes.begin(), record->bytes.end());
        if (record->type() == peers::RecordType::application_data) break;
    }
    // Bytes still in `wire` came after the record that should have been the last, so they fail the
    // handshake as well.
    if (!wire.empty() || !peers::server_hello_is_authentic(secret(), hello.random, flight))
        throw std::runtime_error("fake TLS: the proxy's answer is not the one the secret expects");
}

std::vector<asio::const_buffer> FakeTlsProxyClient::frame(ByteView stream) {
    std::vector<asio::const_buffer> ranges;
    // The exchange returns the old value, so the change-cipher-spec record goes out once, ahead of
    // the first application-data record of the connection.
    if (!std::exchange(change_cipher_spec_sent_, true))
        ranges.push_back(asio::buffer(change_cipher_spec_));
    const std::size_t limit = peers::max_record_payload;
    // Rounds up: limit + 1 bytes need two headers, an empty stream none. The vector gets its full
    // size before the loop because `ranges` keeps pointers to its elements, and growing it later
    // could move them.
    headers_.resize((stream.size() + limit - 1) / limit);
    for (std::size_t record = 0; record < headers_.size(); ++record) {
        const ByteView payload = stream.subspan(record * limit);
        const std::size_t size = std::min(limit, payload.size());
        // The size is split high byte first: 1000 is 0x03E8 and is written as 0x03, 0xE8.
        headers_[record] = {static_cast<std::uint8_t>(peers::RecordType::application_data), 0x03,
                            0x03, static_cast<std::uint8_t>(size >> 8),
                            static_cast<std::uint8_t>(size)};
        ranges.push_back(asio::buffer(headers_[record]));
        ranges.push_back(asio::buffer(payload.data(), size));
    }
    return ranges;
}

// A read can stop anywhere, even inside a header, so the position within the record is kept in
// members between calls. If 8 bytes arrive, a header announcing 10 bytes of data and the first 3
// of them, those 3 move to the front, 3 is returned and payload_left_ stays at 7 for the next
// call.
std::size_t FakeTlsProxyClient::unframe(std::span<std::uint8_t> wire) {
    std::size_t kept = 0;
    for (std::size_t at = 0; at < wire.size();) {
        if (payload_left_ > 0) {
            const std::size_t take = std::min(payload_left_, wire.size() - at);
            if (payload_is_data_) {
                // `kept` never passes `at`, so moving data forward cannot overwrite unread bytes;
                // the two ranges may overlap, hence memmove.
                std::memmove(wire.data() + kept, wire.data() + at, take);
                kept += take;
            }
            at += take;
            payload_left_ -= take;
            continue;
        }
        const std::size_t take = std::min(header_.size() - header_have_, wire.size() - at);
        std::memcpy(header_.data() + header_have_, wire.data() + at, take);
        at += take;
        header_have_ += take;
        // The read ended inside the header; what came of it stays in header_ and the next call
        // completes it.
        if (header_have_ < header_.size()) break;
        header_have_ = 0;
        const auto type = static_cast<peers::RecordType>(header_[0]);
        if (type != peers::RecordType::application_data &&
            type != peers::RecordType::change_cipher_spec)
            throw std::runtime_error("fake TLS: the proxy ended the stream with a record of type " +
                                     std::to_string(header_[0]));
        // The payload of a change-cipher-spec record is stepped over without being kept, so it
        // never reaches the backward stream.
        payload_is_data_ = type == peers::RecordType::application_data;
        // High byte first: 0x01, 0x02 gives 258. A length of 0 makes the loop go straight to the
        // next header.
        payload_left_ = std::size_t{header_[3]} << 8 | header_[4];
    }
    return kept;
}

awaitable<void> GatewayClient::open(const tcp::endpoint& gateway, const std::string& host,
                                    std::int16_t dc) {
    co_await stream_.next_layer().async_connect(gateway, use_awaitable);
    stream_.next_layer().set_option(tcp::no_delay(true));
    // The server name and the verify callback must both be in place before the handshake, which
    // sends the one and uses the other to match the certificate to `host`.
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
    // async_read_until may read past the blank line, and `end` counts only up to and including it.
    // What follows already belongs to WebSocket frames and would be lost if it were not kept for
    // recv_packet.
    wire_in_.assign(head.begin() + static_cast<std::ptrdiff_t>(end), head.end());

    // The relay init travels as the first binary frame, and its streams then encrypt and decrypt
    // the packets.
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

// Two buffers because the boundaries are independent: wire_in_ holds raw bytes until a frame is
// whole, plain_in_ holds decrypted bytes until a packet is whole. A packet may therefore span
// frames, and a frame may hold several packets.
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
            // Done last, since erasing invalidates `start` and `end`. Frames that are neither
            // binary nor close are simply removed here.
            wire_in_.erase(wire_in_.begin(), end);
            continue;
        }
        const std::size_t count =
            co_await stream_.async_read_some(asio::buffer(chunk_), use_awaitable);
        wire_in_.insert(wire_in_.end(), chunk_.begin(),
                        chunk_.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

// Input may be cut at any point; header and body progress carry over between calls. The bytes 05
// 00 00 00 followed by 5 more count as one packet, whether they come in one call or in nine.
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
        // The length comes low byte first: 10 01 00 00 in hex builds 0x0110, which is 272.
        header_ |= std::uint32_t{plain[0]} << (8 * header_have_);
        plain = plain.subspan(1);
        if (++header_have_ < 4) continue;
        // The top bit is not part of the length, so it is masked off before counting the body.
        body_left_ = header_ & 0x7FFFFFFFU;
        header_ = 0;
        header_have_ = 0;
        // An empty body never enters the branch above, so its packet is counted here.
        if (body_left_ == 0) ++packets_;
    }
}

awaitable<tcp::socket> connect_when_listening(tcp::endpoint endpoint,
                                              std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Each attempt gets a new socket; one whose connect has failed is not used again.
        tcp::socket socket(executor);
        auto [error] = co_await socket.async_connect(endpoint, as_tuple);
        if (!error) co_return socket;
        // Only a refusal is worth another try; other errors are thrown at once. The limit is
        // checked after a failed attempt, so at least one is made and a connect in progress is not
        // cut short.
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
    // An io_context that ran out of work in an earlier call stays stopped, and would run nothing
    // now without this.
    io.restart();
    // The handler stores the outcome in this function's locals, and the loop below looks at them
    // after each event.
    asio::co_spawn(io, task(), [&](std::exception_ptr error) {
        done = true;
        failure = error;
    });
    const auto deadline = Clock::now() + limit;
    while (!done && Clock::now() < deadline && !io.stopped()) io.run_one_until(deadline);
    // The task's own error goes first. Reaching the next check without `done` means the limit
    // passed or `io` ran out of work while the task was still suspended.
    if (failure) std::rethrow_exception(failure);
    if (!done)
        throw std::runtime_error(what + " did not finish within " +
                                 std::to_string(limit.count() / 1000) + " s");
}

}  // namespace quillmoor::bench
