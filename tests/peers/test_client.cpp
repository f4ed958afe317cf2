/*
 * Plays a client that connects, sends its init and then exchanges framed packets, either straight
 * over TCP or wrapped in TLS-style records. Outgoing plaintext is encrypted by streams_.forward,
 * cut by write_pieces and written to the socket. Incoming bytes come through receive_more, are
 * decrypted by streams_.backward into plain_in_ and leave as whole packets in recv_packet; in
 * record mode they first wait in wire_in_ until take_records finds a whole record. Both streams
 * run on from byte to byte, so data has to pass through them once and in wire order.
 */
#include "test_client.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

#include "fake_tls_records.hpp"

namespace quillmoor::peers {

namespace {

constexpr std::uint8_t server_hello_type = 0x02;

// Offsets count from the start of `bytes` and should ascend; one that does not move forward or
// reaches the end is skipped, so no empty piece arises between cuts. Ten bytes with cuts {3, 3, 7,
// 12} give pieces of 3, 4 and 3 bytes. Empty input still gives one empty piece.
std::vector<Bytes> cut(ByteView bytes, const std::vector<std::size_t>& cuts) {
    std::vector<Bytes> pieces;
    std::size_t start = 0;
    for (std::size_t offset : cuts) {
        if (offset <= start || offset >= bytes.size()) continue;
        pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                            bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        start = offset;
    }
    pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    return pieces;
}

// read_some reports a timeout as no value and a closed connection as an empty chunk. Both throw
// here, which is what ends the loop in read_server_flight when no whole record arrives.
void read_more(BlockingSocket& socket, Bytes& wire, Deadline deadline) {
    const auto chunk = socket.read_some(time_left(deadline));
    if (!chunk) throw std::runtime_error("fake TLS: no answer to the ClientHello in time");
    if (chunk->empty())
        throw std::runtime_error("fake TLS: connection closed during the handshake");
    wire.insert(wire.end(), chunk->begin(), chunk->end());
}

// The server's answer, from its ServerHello up to and including its first
// application-data record; bytes after it stay in `wire`.
Bytes read_server_flight(BlockingSocket& socket, Bytes& wire, Deadline deadline) {
    Bytes flight;
    for (;;) {
        auto record = take_record(wire);
        if (!record) {
            read_more(socket, wire, deadline);
            continue;
        }
        const bool first = flight.empty();
        // Only the first record is held to this check; the payload is tested for emptiness before
        // its first byte is read.
        if (first && (record->type() != RecordType::handshake || record->payload().empty() ||
                      record->payload()[0] != server_hello_type))
            throw std::runtime_error("fake TLS: the answer does not start with a ServerHello");
        // Whole records are kept, headers included, because the HMAC check and
        // server_hello_flight() work on the flight as received.
        flight.insert(flight.end(), record->bytes.begin(), record->bytes.end());
        if (record->type() == RecordType::application_data) return flight;
    }
}

}  // namespace

TestClient::TestClient(BlockingSocket socket, Transport transport, MadeInit init, bool fake_tls)
    : socket_(std::move(socket)),
      transport_(transport),
      init_(std::move(init.bytes)),
      streams_(std::move(init.streams)),
      fake_tls_(fake_tls) {}

TestClient TestClient::connect_dd(std::uint16_t port, ByteView secret, Transport transport,
                                  std::int16_t dc_index, const ClientOptions& options) {
    TestClient client(BlockingSocket::connect(options.address, port, options.timeout), transport,
                      make_client_init(secret, tag_of(transport), dc_index), false);
    // The init goes out as built, not through send_raw, which would encrypt it with
    // streams_.forward and move that stream on.
    client.write_pieces(client.init_, options.init_cuts);
    return client;
}

TestClient TestClient::connect_ee(std::uint16_t port, ByteView secret, std::string_view domain,
                                  Transport transport, std::int16_t dc_index,
                                  const ClientOptions& options) {
    // Taken before connecting, so time spent there shortens the wait for the answer: with a
    // timeout of 5000 ms and a connect of 1000 ms, about 4000 ms are left.
    const Deadline deadline = deadline_after(options.timeout);
    BlockingSocket socket = BlockingSocket::connect(options.address, port, options.timeout);
    const ClientHello hello = make_client_hello(secret, domain, options.clock_skew_seconds);
    socket.write_all(hello.record);
    Bytes wire;
    Bytes flight = read_server_flight(socket, wire, deadline);
    // The HMAC is checked against the random of the hello just sent, so `hello` must be the very
    // one that was written to the socket.
    if (!server_hello_is_authentic(secret, hello.random, flight))
        throw std::runtime_error("fake TLS: the ServerHello does not carry the secret's HMAC");

    TestClient client(std::move(socket), transport,
                      make_client_init(secret, tag_of(transport), dc_index), true);
    client.hello_ = hello.record;
    client.flight_ = std::move(flight);
    client.wire_in_ = std::move(wire);
    // Has to be set before the init is written, since the first write_pieces call uses it up.
    client.change_cipher_spec_pending_ = options.change_cipher_spec;
    // Records that arrived together with the flight are already in wire_in_. receive_more looks
    // there only after a new read, so without this call they would wait for further bytes from the
    // proxy.
    client.take_records();
    client.write_pieces(client.init_, options.init_cuts);
    return client;
}

Bytes TestClient::send_packet(ByteView payload, bool quick_ack) {
    // Padding may be random, so this packet is kept for the caller; framing the payload again
    // could give different bytes.
    Bytes packet = frame_packet(transport_, payload, quick_ack);
    send_raw(packet);
    return packet;
}

void TestClient::send_raw(ByteView plain, const std::vector<std::size_t>& cuts) {
    // Encryption covers the whole buffer before it is cut, so the cuts change the writes but not
    // the ciphertext.
    write_pieces(streams_.forward.apply(plain), cuts);
}

void TestClient::write_pieces(ByteView bytes, const std::vector<std::size_t>& cuts) {
    const std::vector<Bytes> pieces = cut(bytes, cuts);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)  // so each piece reaches the proxy as a read of its own
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!fake_tls_) {
            socket_.write_all(pieces[i]);
            continue;
        }
        // The ChangeCipherSpec shares one write with the first data record, and clearing the flag
        // keeps it from being sent again.
        Bytes wire = change_cipher_spec_pending_ ? change_cipher_spec_record() : Bytes();
        change_cipher_spec_pending_ = false;
        const Bytes records = wrap_application_data(pieces[i]);
        wire.insert(wire.end(), records.begin(), records.end());
        socket_.write_all(wire);
    }
}

std::optional<Packet> TestClient::recv_packet(milliseconds timeout) {
    const Deadline deadline = deadline_after(timeout);
    for (;;) {
        // Buffered bytes are tried before the socket, so several packets from one read come out
        // one per call, even after the proxy has closed.
        if (auto packet = take_packet(transport_, plain_in_)) return packet;
        if (!receive_more(deadline)) return std::nullopt;
    }
}

void TestClient::shutdown_send() {
    // The two bytes are the warning level and close_notify. They bypass write_pieces, which would
    // wrap them as application data.
    if (fake_tls_) socket_.write_all(encode_record(RecordType::alert, Bytes{0x01, 0x00}));
    socket_.shutdown_send();
}

// Received plaintext is thrown away, possibly in the middle of a packet, so call this only when no
// more packets are wanted. receive_more returns false for a timeout as well as for a close, and
// closed_ tells the two apart.
bool TestClient::wait_closed(milliseconds timeout) {
    const Deadline deadline = deadline_after(timeout);
    while (receive_more(deadline)) plain_in_.clear();
    return closed_;
}

bool TestClient::receive_more(Deadline deadline) {
    if (closed_) return false;
    const auto chunk = socket_.read_some(time_left(deadline));
    if (!chunk) return false;
    if (chunk->empty()) {
        closed_ = true;
        return false;
    }
    if (fake_tls_) {
        wire_in_.insert(wire_in_.end(), chunk->begin(), chunk->end());
        take_records();
    } else {
        const Bytes plain = streams_.backward.apply(*chunk);
        plain_in_.insert(plain_in_.end(), plain.begin(), plain.end());
    }
    // True means that bytes were read, not that plaintext was added: the record may be incomplete,
    // or an alert may have set closed_, in which case the next call returns false.
    return true;
}

void TestClient::take_records() {
    while (auto record = take_record(wire_in_)) {
        // Skipped without touching the cipher, as its payload is not part of the encrypted stream.
        if (record->type() == RecordType::change_cipher_spec) continue;
        if (record->type() != RecordType::application_data) {
            closed_ = true;  // an alert or anything else ends the fake-TLS stream
            return;
        }
        // Only payloads are decrypted; passing record headers through as well would put
        // streams_.backward out of step with the sender.
        const Bytes plain = streams_.backward.apply(record->payload());
        plain_in_.insert(plain_in_.end(), plain.begin(), plain.end());
    }
}

std::vector<std::size_t> random_cuts(std::size_t size, std::size_t count) {
    if (size < 2) return {};
    std::set<std::size_t> cuts;
    // Only size - 1 different offsets exist, so without this cap a larger `count` would loop
    // forever. The set drops repeats and keeps the offsets sorted.
    while (cuts.size() < std::min(count, size - 1)) {
        const Bytes drawn = random_bytes(4);
        // The top byte is widened before its shift, because a value of 128 or more moved up by 24
        // bits does not fit a 32-bit int.
        const std::size_t value =
            drawn[0] | drawn[1] << 8 | drawn[2] << 16 | std::size_t{drawn[3]} << 24;
        // For size 10 the remainder is 0 to 8 and the offset 1 to 9, so neither side of a cut is
        // empty.
        cuts.insert(1 + value % (size - 1));
    }
    return {cuts.begin(), cuts.end()};
}

// The timeout is given to the connect and again to the read, so a call can last about twice as
// long.
Bytes exchange_raw(std::uint16_t port, ByteView bytes, milliseconds timeout,
                   const std::string& address) {
    BlockingSocket socket = BlockingSocket::connect(address, port, timeout);
    socket.write_all(bytes);
    return socket.read_until_closed(timeout);
}

}  // namespace quillmoor::peers
