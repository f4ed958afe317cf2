/*
 * Runs TestClient against EchoFront, a small proxy side that serves one client on its own thread.
 * The front reads the ClientHello, if fake TLS is on, and then the init, decrypts what follows,
 * notes each packet and sends it back encrypted. A test exchanges packets, closes the client and
 * calls finish, which joins the thread before handing out what was seen. The last tests cover
 * wrong secrets, timeouts, raw exchanges and the choice of cut offsets.
 */
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "fake_tls_server_rules.hpp"
#include "test_client.hpp"

namespace quillmoor::peers {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const Bytes shared_secret = to_bytes("0123456789abcdef");

// Plays the proxy's side facing one client: answers the ClientHello when it
// speaks fake TLS, authenticates the init with its secret and echoes each packet.
class EchoFront {
public:
    struct Seen {
        bool hello_verified = false;
        std::size_t change_cipher_specs = 0;
        std::optional<ProtoTag> tag;
        std::int16_t dc_index = 0;
        std::vector<Bytes> packets;
    };

    // Port 0 lets the system pick a free port. The acceptor listens before the thread starts, so a
    // client may connect as soon as the constructor returns.
    EchoFront(Bytes front_secret, bool fake_tls)
        : secret_(std::move(front_secret)),
          fake_tls_(fake_tls),
          acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          thread_([this] { serve(); }) {}

    ~EchoFront() { finish(); }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // What the front saw, once the client has gone.
    const Seen& finish() {
        // The thread is already joined on a second call, as when the destructor runs after a
        // test's own finish.
        if (thread_.joinable()) {
            ::shutdown(acceptor_.native_handle(),
                       SHUT_RDWR);  // wakes a front still waiting for its client
            // The shutdown does not touch an accepted connection, so the client has to close it,
            // or the front give up on it, or this waits on. After the join nothing writes seen_
            // any more and it can be read without a lock.
            thread_.join();
        }
        return seen_;
    }

private:
    void serve() {
        try {
            tcp::socket socket = acceptor_.accept();
            if (fake_tls_) answer_client_hello(socket);
            auto client = decode_client_init(read_exactly(socket, init_size), secret_);
            // Returning destroys the socket, which the client sees as a hang-up; the tag stays
            // empty.
            if (!client) return;
            seen_.tag = client->tag;
            seen_.dc_index = client->dc_index;
            echo_packets(socket, *transport_of(client->tag), client->streams);
        } catch (const std::system_error&) {
            // the client went away
        }
    }

    void answer_client_hello(tcp::socket& socket) {
        const TlsRecord hello = read_record(socket);
        const auto verified = self_test::verify_client_hello(hello.bytes, secret_);
        seen_.hello_verified = verified.has_value();
        // Taken from the raw record rather than from the verified result, so a front with another
        // secret still answers and leaves it to the client to refuse.
        const ByteView random =
            ByteView(hello.bytes).subspan(client_random_offset, client_random_size);
        asio::write(socket, asio::buffer(self_test::build_server_flight(
                                secret_, random, ByteView(hello.bytes).subspan(44, 32))));
    }

    void echo_packets(tcp::socket& socket, Transport transport, InitStreams& streams) {
        // pending_ may hold ciphertext that arrived together with the init. It must pass through
        // the cipher before anything read later, or the keystream falls out of step.
        Bytes plain = streams.forward.apply(std::exchange(pending_, {}));
        for (;;) {
            // One read may complete several packets or none; a partial one stays in plain until
            // more arrives.
            while (auto packet = take_packet(transport, plain)) {
                seen_.packets.push_back(packet->bytes);
                const Bytes reply = streams.backward.apply(packet->bytes);
                asio::write(socket, asio::buffer(fake_tls_ ? wrap_application_data(reply) : reply));
            }
            const Bytes more = streams.forward.apply(next_payload(socket));
            plain.insert(plain.end(), more.begin(), more.end());
        }
    }

    // Puts together an init that was cut over several reads or records; bytes beyond count stay in
    // pending_ for echo_packets.
    Bytes read_exactly(tcp::socket& socket, std::size_t count) {
        while (pending_.size() < count) {
            const Bytes more = next_payload(socket);
            pending_.insert(pending_.end(), more.begin(), more.end());
        }
        Bytes head(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        return head;
    }

    // The client's next stream bytes: as read for "dd", one record's payload for "ee".
    Bytes next_payload(tcp::socket& socket) {
        if (!fake_tls_) return read_some(socket);
        for (;;) {
            const TlsRecord record = read_record(socket);
            if (record.type() == RecordType::application_data)
                return Bytes(record.payload().begin(), record.payload().end());
            // Other records carry no stream bytes, so they are counted and kept out of the stream.
            ++seen_.change_cipher_specs;
        }
    }

    TlsRecord read_record(tcp::socket& socket) {
        for (;;) {
            // wire_ is a member because one read can bring more than a record, and the rest
            // belongs to the next call.
            if (auto record = take_record(wire_)) return *record;
            const Bytes more = read_some(socket);
            wire_.insert(wire_.end(), more.begin(), more.end());
        }
    }

    static Bytes read_some(tcp::socket& socket) {
        Bytes chunk(64 * 1024);
        // At the end of the stream read_some throws, which is how the echo loop ends, through the
        // catch in serve.
        chunk.resize(socket.read_some(asio::buffer(chunk)));
        return chunk;
    }

    Bytes secret_;
    bool fake_tls_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    Bytes wire_;
    Bytes pending_;
    Seen seen_;
    // Declared last, since members are built in this order and serve uses the others as soon as
    // the thread starts.
    std::thread thread_;
};

TestClient connect(bool fake_tls, std::uint16_t port, Transport transport, std::int16_t dc_index,
                   const ClientOptions& options) {
    return fake_tls ? TestClient::connect_ee(port, shared_secret, "example.com", transport,
                                             dc_index, options)
                    : TestClient::connect_dd(port, shared_secret, transport, dc_index, options);
}

ClientOptions init_cut_at(std::vector<std::size_t> cuts) {
    ClientOptions options;
    options.init_cuts = std::move(cuts);
    return options;
}

ClientOptions without_change_cipher_spec() {
    ClientOptions options;
    options.change_cipher_spec = false;
    return options;
}

struct ClientCase {
    // Becomes part of the test's name, so it may hold letters, digits and underscores only.
    const char* name;
    bool fake_tls;
    Transport transport;
    std::int16_t dc_index;
    ClientOptions options;
};
void PrintTo(const ClientCase& c, std::ostream* out) {
    *out << c.name;
}

class TestClientTest : public testing::TestWithParam<ClientCase> {};

TEST_P(TestClientTest, PacketsReachTheFrontWholeAndComeBack) {
    const ClientCase& c = GetParam();
    EchoFront front(shared_secret, c.fake_tls);
    TestClient client = connect(c.fake_tls, front.port(), c.transport, c.dc_index, c.options);
    std::vector<Bytes> sent;
    // 508 bytes are 127 four-byte words, where the abridged header changes to its longer form;
    // 20000 is over the 16384 of a TLS record, so with fake TLS an echo spans two.
    for (std::size_t size : {4, 508, 20000}) {
        sent.push_back(client.send_packet(random_bytes(size)));
        const Bytes cut_packet = frame_packet(c.transport, random_bytes(size));
        client.send_raw(cut_packet, random_cuts(cut_packet.size(), 3));
        sent.push_back(cut_packet);
    }
    for (const Bytes& packet : sent) {
        const auto echo = client.recv_packet(5s);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->bytes, packet);
    }
    // Ends the front's read loop; with the client still open, finish would not get past its join.
    client.close();

    const EchoFront::Seen& seen = front.finish();
    EXPECT_EQ(seen.tag, tag_of(c.transport));
    EXPECT_EQ(seen.dc_index, c.dc_index);
    EXPECT_EQ(seen.packets, sent);
    EXPECT_EQ(seen.hello_verified, c.fake_tls);
    EXPECT_EQ(client.server_hello_flight().empty(), !c.fake_tls);
    EXPECT_EQ(seen.change_cipher_specs, c.fake_tls && c.options.change_cipher_spec ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TestClientTest,
    testing::Values(ClientCase{"dd_abridged", false, Transport::abridged, 2, {}},
                    ClientCase{"dd_intermediate_cut_init", false, Transport::intermediate, -2,
                               init_cut_at({1, 33, 63})},
                    ClientCase{"dd_padded", false, Transport::padded_intermediate, 203, {}},
                    ClientCase{"ee_abridged_cut_init", true, Transport::abridged, 4,
                               init_cut_at({20, 40})},
                    ClientCase{"ee_intermediate_no_ccs", true, Transport::intermediate, -1,
                               without_change_cipher_spec()},
                    ClientCase{"ee_padded", true, Transport::padded_intermediate, 5, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TestClient, RefusesAServerHelloMadeWithAnotherSecret) {
    EchoFront front(to_bytes("fedcba9876543210"), true);
    EXPECT_THROW(
        TestClient::connect_ee(front.port(), shared_secret, "example.com", Transport::abridged, 2),
        std::runtime_error);
    EXPECT_FALSE(front.finish().hello_verified);
}

TEST(TestClient, NoticesWhenTheFrontHangsUp) {
    EchoFront front(to_bytes("fedcba9876543210"), false);
    TestClient client =
        TestClient::connect_dd(front.port(), shared_secret, Transport::intermediate, 2);
    // The front cannot decode the init with its own secret and closes without a word, so the
    // result is empty because of the hang-up and not the timeout.
    EXPECT_FALSE(client.recv_packet(2s));
    EXPECT_TRUE(client.closed_by_proxy());
    EXPECT_FALSE(front.finish().tag);
}

TEST(TestClient, RecvPacketTimesOutWhileNothingComes) {
    EchoFront front(shared_secret, false);
    // Declared after the front and so destroyed before it, which lets the front's destructor join
    // its thread.
    TestClient client = TestClient::connect_dd(front.port(), shared_secret, Transport::abridged, 2);
    EXPECT_FALSE(client.recv_packet(100ms));
    EXPECT_FALSE(client.closed_by_proxy());
}

TEST(ExchangeRaw, ReturnsAsSoonAsThePeerCloses) {
    EchoFront front(shared_secret, false);
    const auto started = std::chrono::steady_clock::now();
    // The 64 bytes fill one init, which the front fails to decode, so it closes. Returning in
    // under 2 s shows that the close ended the wait and not the 5 s limit.
    EXPECT_TRUE(exchange_raw(front.port(), random_bytes(64), 5s).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(RandomCuts, AreDistinctAscendingOffsetsInside) {
    const std::vector<std::pair<std::size_t, std::size_t>> table{
        {100, 3}, {5, 10}, {2, 1}, {1, 3}, {64, 0}};
    for (const auto& [size, count] : table) {
        const auto cuts = random_cuts(size, count);
        // Cuts lie strictly inside, so there are size - 1 places for them: 5 bytes allow 4 of the
        // 10 asked for, 1 byte allows none.
        EXPECT_EQ(cuts.size(), size < 2 ? 0 : std::min(count, size - 1)) << size;
        EXPECT_TRUE(std::is_sorted(cuts.begin(), cuts.end()));
        // Given the order checked above, no equal neighbours means no duplicates at all.
        EXPECT_EQ(std::adjacent_find(cuts.begin(), cuts.end()), cuts.end());
        for (std::size_t offset : cuts) EXPECT_TRUE(offset > 0 && offset < size);
    }
}

}  // namespace
}  // namespace quillmoor::peers
