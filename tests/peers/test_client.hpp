// Plays a Telegram client against the proxy: the obfuscated init made with
// the secret, one of the three transports, over plain TCP ("dd") or inside
// fake-TLS records ("ee"). Blocking, every wait bounded.
#pragma once

#include <string_view>

#include "blocking_socket.hpp"
#include "obfuscated_init.hpp"

namespace quillmoor::peers {

struct ClientOptions {
    std::string address = "127.0.0.1";
    std::vector<std::size_t>
        init_cuts;  // offsets where the init is cut into separate writes (records for "ee")
    bool change_cipher_spec =
        true;  // "ee": a ChangeCipherSpec record goes before the first data record
    std::int64_t clock_skew_seconds = 0;  // "ee": shifts the ClientHello timestamp
    milliseconds timeout{5000};           // connect and handshake
};

class TestClient {
public:
    static TestClient connect_dd(std::uint16_t port, ByteView secret, Transport transport,
                                 std::int16_t dc_index, const ClientOptions& options = {});
    // Throws when the answer to the ClientHello is not the proxy's authentic ServerHello flight.
    static TestClient connect_ee(std::uint16_t port, ByteView secret, std::string_view domain,
                                 Transport transport, std::int16_t dc_index,
                                 const ClientOptions& options = {});

    // Frames `payload` as one packet of the client's transport, sends it and
    // returns the plaintext packet as sent.
    Bytes send_packet(ByteView payload, bool quick_ack = false);
    // Encrypts `plain` as the next bytes of the client's stream and writes it
    // in pieces cut at the offsets `cuts` (each piece its own record for "ee").
    void send_raw(ByteView plain, const std::vector<std::size_t>& cuts = {});

    // The next whole packet from the proxy, decrypted; nothing on timeout or when the proxy closed.
    std::optional<Packet> recv_packet(milliseconds timeout);
    // Whether the proxy ends the connection within `timeout`; what it sends meanwhile is dropped.
    bool wait_closed(milliseconds timeout);
    bool closed_by_proxy() const { return closed_; }

    void close() { socket_.close(); }
    // Ends the client's sending side ("ee": after a close_notify alert, as a TLS
    // client does); the proxy's answers can still be read.
    void shutdown_send();
    void reset() { socket_.reset(); }

    const Bytes& init() const { return init_; }
    const Bytes& client_hello() const { return hello_; }          // "ee" only, as sent
    const Bytes& server_hello_flight() const { return flight_; }  // "ee" only
    Transport transport() const { return transport_; }

private:
    TestClient(BlockingSocket socket, Transport transport, MadeInit init, bool fake_tls);

    void write_pieces(ByteView bytes, const std::vector<std::size_t>& cuts);
    bool receive_more(Deadline deadline);
    void take_records();

    BlockingSocket socket_;
    Transport transport_;
    Bytes init_;
    InitStreams streams_;  // forward encrypts what the client sends, backward decrypts the answers
    bool fake_tls_;
    bool change_cipher_spec_pending_ = false;
    Bytes hello_;
    Bytes flight_;
    Bytes wire_in_;   // "ee": received bytes not yet a whole record
    Bytes plain_in_;  // decrypted bytes not yet a whole packet
    bool closed_ = false;
};

// `count` distinct random offsets inside (0, size), ascending.
std::vector<std::size_t> random_cuts(std::size_t size, std::size_t count);

// Sends `bytes` on a fresh connection and returns everything that comes back
// until the peer closes or `timeout` passes.
Bytes exchange_raw(std::uint16_t port, ByteView bytes, milliseconds timeout,
                   const std::string& address = "127.0.0.1");

}  // namespace quillmoor::peers
