/*
 * Tests TestGateway, the WebSocket server at the far side of the proxy, by talking to it over real
 * TLS with GatewayDriver. A typical test scripts a host's behaviour, opens a session (TLS,
 * upgrade, relay init as the first message), exchanges encrypted frames inside drive and then
 * reads what the gateway recorded. Frames have to be encrypted and decrypted in wire order, since
 * the cipher streams of a RelaySide advance with each call. The gateway keeps its records on its
 * own time, so tests first wait for a sign that it got that far, such as an echo or the
 * connection's end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "blocking_socket.hpp"
#include "gateway_driver.hpp"
#include "test_gateway.hpp"

namespace quillmoor::peers {

// Beside Transport rather than in the unnamed namespace, where gtest's lookup
// would not find it.
static void PrintTo(Transport transport, std::ostream* out) {
    *out << name_of(transport);
}

namespace {

using namespace self_test;
using testing::HasSubstr;

// Goes out both as the TLS server name and in the Host header, and is the name most scripts are
// set for.
const std::string gateway_host = "kws2.web.telegram.org";

// Each test gets its own CA, gateway and port, so scripts and records do not leak from one to
// another. ca is declared first because gateway is built from it.
class GatewayTest : public testing::Test {
protected:
    // Connects, upgrades and sends the relay init.
    awaitable<void> open_session(GatewayDriver& driver, RelaySide& relay) {
        co_await driver.connect(gateway.port(), gateway_host);
        const auto head = co_await driver.upgrade();
        // Throws instead of using ASSERT_TRUE, whose plain return is not allowed in a coroutine;
        // drive rethrows the error in the test.
        if (!head || !head->starts_with("HTTP/1.1 101 "))
            throw std::runtime_error("the gateway did not upgrade");
        // The init goes out as made, not through encrypt: the relay's streams are for the packets
        // that follow it.
        co_await driver.send(Opcode::binary, relay.init.bytes);
    }

    // Runs `body(driver, relay)` once the session is open.
    template <class Body>
    void in_session(Body body) {
        // Capturing by reference holds because drive blocks until the coroutine has ended or timed
        // out.
        drive([&](asio::io_context& io) -> awaitable<void> {
            GatewayDriver driver(io, tls);
            RelaySide relay(Transport::intermediate);
            co_await open_session(driver, relay);
            co_await body(driver, relay);
        });
    }

    // Sends one packet and checks that it comes back whole.
    static awaitable<void> echo_one(GatewayDriver& driver, RelaySide& relay) {
        const Bytes packet = frame_packet(relay.transport, Bytes(8, 1));
        co_await driver.send(Opcode::binary, relay.encrypt(packet));
        // The payload comes back under the other direction's stream, so equal plaintext shows that
        // both directions are in step.
        EXPECT_EQ(relay.decrypt((co_await driver.receive()).payload), packet);
    }

    GatewayConnection last_connection() const {
        const auto all = gateway.connections();
        // back() needs an element; throwing fails the test with a clear reason.
        if (all.empty()) throw std::runtime_error("the gateway saw no connection");
        return all.back();
    }

    bool last_connection_ends() const {
        // The gateway may notice the end only after drive has returned, hence the wait. The check
        // for an empty list guards back() until a connection is recorded.
        return gateway.wait_until([](const auto& all) { return !all.empty() && all.back().ended; },
                                  5s);
    }

    TestCa ca;
    TestGateway gateway{ca, any_port()};
    asio::ssl::context tls = ca.client_context();
};

struct RefusalCase {
    std::string host;
    Behaviour behaviour;
    std::string status_line;  // empty: the connection closes without an answer
    std::string header;
};

TEST_F(GatewayTest, RefusesUpgradesAsScriptedPerHost) {
    const std::vector<RefusalCase> table{
        {"kws4.web.telegram.org",
         {Redirect{"https://elsewhere.localhost/"}},
         "HTTP/1.1 302 Found\r\n",
         "Location: https://elsewhere.localhost/\r\n"},
        {"kws1.web.telegram.org",
         {Forbidden{}},
         "HTTP/1.1 403 Forbidden\r\n",
         "Connection: close\r\n"},
        {"kws3.web.telegram.org", {Refuse{}}, "", ""},
    };
    for (const RefusalCase& c : table) {
        gateway.script(c.host, c.behaviour);
        drive([&](asio::io_context& io) -> awaitable<void> {
            GatewayDriver driver(io, tls);
            co_await driver.connect(gateway.port(), c.host);
            const auto head = co_await driver.upgrade();
            // A gateway that closes without answering still gives a head, an empty one, while
            // silence until the wait runs out gives none. So a value is required in each row, the
            // refused connection included.
            EXPECT_TRUE(head && head->starts_with(c.status_line)) << c.host;
            EXPECT_TRUE(head && head->find(c.header) != std::string::npos) << c.host;
        });
        EXPECT_EQ(gateway.connection_count(c.host), 1U) << c.host;
    }
    EXPECT_TRUE(gateway.violations().empty());
}

TEST_F(GatewayTest, WrongAcceptUpgradesWithTheProofOfAnotherKeyAndServes) {
    // The first part scripts the answer to the upgrade, the second the session after it.
    gateway.script(gateway_host, {WrongAccept{}, Echo{}});
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        co_await driver.connect(gateway.port(), gateway_host);
        const auto head = co_await driver.upgrade();
        EXPECT_TRUE(head && head->starts_with("HTTP/1.1 101 "));
        EXPECT_THAT(*head, HasSubstr("Sec-WebSocket-Accept: "));
        // The accept value is computed from the request's key, so the right one must not appear
        // anywhere in the head.
        EXPECT_THAT(*head, testing::Not(HasSubstr(websocket_accept(driver.key()))));
    });
    // Opens a second connection to the same host. The driver does not check the proof, so the
    // session starts and shows that the gateway serves it all the same.
    in_session(echo_one);
    EXPECT_TRUE(last_connection().upgraded);
}

TEST_F(GatewayTest, TrickleSendsHeaderLinesWithoutEndingTheHead) {
    gateway.script(gateway_host, {Trickle{1ms}});
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        co_await driver.connect(gateway.port(), gateway_host);
        // Only sends the request: upgrade() would go on to wait for the blank line that ends a
        // head, which this script withholds.
        co_await driver.request_upgrade();
        EXPECT_EQ(co_await driver.read_line(), "HTTP/1.1 101 Switching Protocols\r\n");
        for (int i = 0; i < 20; ++i) {
            const std::string line = co_await driver.read_line();
            // The pattern needs a name and a value, so a bare line end, which would finish the
            // head, fails here.
            EXPECT_THAT(line, testing::MatchesRegex("X-Trickle-[0-9]+: .+\r\n"));
        }
    });
}

TEST_F(GatewayTest, StalledHostNeverAnswers) {
    gateway.script(gateway_host, {Stall{}});
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        co_await driver.connect(gateway.port(), gateway_host);
        // Silence gives no value, whereas a closed connection would give an empty string and fail
        // this check.
        EXPECT_FALSE(co_await driver.upgrade(300ms));
    });
    // Shows that the request did arrive and was left unanswered.
    EXPECT_TRUE(gateway.wait_for_requests(1, 1s));
}

// No script is set for the host, so this is what the gateway does by default.
TEST_F(GatewayTest, AcceptedUpgradeProvesTheKey) {
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        co_await driver.connect(gateway.port(), gateway_host);
        const auto head = co_await driver.upgrade();
        EXPECT_TRUE(head && head->starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
        EXPECT_THAT(*head,
                    HasSubstr("Sec-WebSocket-Accept: " + websocket_accept(driver.key()) + "\r\n"));
        EXPECT_THAT(*head, HasSubstr("Sec-WebSocket-Protocol: binary\r\n"));
    });
    const GatewayConnection connection = last_connection();
    EXPECT_EQ(connection.request_line, "GET /apiws HTTP/1.1");
    EXPECT_EQ(connection.server_name, gateway_host);
    EXPECT_TRUE(connection.upgraded);
}

// WithParamInterface adds just the parameter; GatewayTest already derives from testing::Test, and
// TestWithParam would bring in that base a second time.
class GatewayEchoTest : public GatewayTest, public testing::WithParamInterface<Transport> {};

TEST_P(GatewayEchoTest, DecodesTheRelayInitAndEchoesEachPacket) {
    // Lives outside drive because its init is compared with the gateway's record afterwards.
    RelaySide relay(GetParam(), -4);
    std::vector<Bytes> sent;
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        co_await open_session(driver, relay);
        // 508 bytes are 127 words, the first length with the longer abridged header. 70000 is over
        // 65535 and so needs WebSocket's 64-bit length; it also takes the driver more than one 64
        // KiB read.
        for (std::size_t size : {4, 64, 508, 70000}) {
            const Bytes packet = frame_packet(relay.transport, random_bytes(size), size == 64);
            sent.push_back(packet);
            co_await driver.send(Opcode::binary, relay.encrypt(packet));
            const ReceivedFrame echo = co_await driver.receive();
            EXPECT_EQ(echo.header.opcode, Opcode::binary);
            // In WebSocket only the client masks its frames.
            EXPECT_FALSE(echo.header.mask);
            EXPECT_EQ(relay.decrypt(echo.payload), packet);
        }
    });
    const GatewayConnection connection = last_connection();
    ASSERT_TRUE(connection.init);
    EXPECT_EQ(connection.init->bytes, relay.init.bytes);
    EXPECT_EQ(connection.init->transport(), relay.transport);
    EXPECT_EQ(connection.init->dc_index, -4);
    EXPECT_EQ(connection.packets, sent);
    // One message per packet; the init, though a binary message too, is not counted.
    EXPECT_EQ(connection.message_count, sent.size());
    EXPECT_TRUE(connection.violations.empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, GatewayEchoTest,
                         testing::Values(Transport::abridged, Transport::intermediate,
                                         Transport::padded_intermediate),
                         [](const auto& info) { return std::string(name_of(info.param)); });

struct FramingCase {
    const char* name;
    Bytes message;  // plaintext, intermediate transport
    const char* violation;
};

TEST_F(GatewayTest, RecordsMessagesThatDoNotHoldExactlyOnePacket) {
    // 4 bytes of length and 16 of payload make the 20 bytes named in the table.
    const Bytes packet = frame_packet(Transport::intermediate, Bytes(16, 1));
    // Half a packet has the whole 4-byte length but only 6 of the 16 payload bytes, so its size
    // can be reported; the cut header has 2 of the 4 length bytes, so it cannot.
    const std::vector<FramingCase> table{
        {"two packets", concat(packet, packet),
         "holds more than one packet (the first has 20 bytes)"},
        {"half a packet", Bytes(packet.begin(), packet.begin() + 10),
         "holds part of a 20-byte packet"},
        {"a cut header", Bytes{0x10, 0x00}, "holds only part of a packet header"},
        {"nothing", Bytes{}, "empty data message"},
        {"a zero length", Bytes{0, 0, 0, 0}, "starts with a packet of length 0"},
    };
    for (const FramingCase& c : table) {
        drive([&](asio::io_context& io) -> awaitable<void> {
            GatewayDriver driver(io, tls);
            RelaySide relay(Transport::intermediate);
            co_await open_session(driver, relay);
            co_await driver.send(Opcode::binary, relay.encrypt(c.message));
            // The gateway notes the violation but echoes the message as it came, the empty one
            // included.
            EXPECT_EQ(relay.decrypt((co_await driver.receive()).payload), c.message) << c.name;
        });
        const GatewayConnection connection = last_connection();
        // ElementsAre with one matcher demands exactly one violation; each row has a connection of
        // its own, so none carry over.
        EXPECT_THAT(connection.violations, testing::ElementsAre(HasSubstr(c.violation))) << c.name;
        // Of two packets in one message not even the first is recorded.
        EXPECT_TRUE(connection.packets.empty()) << c.name;
    }
}

TEST_F(GatewayTest, RecordsUnmaskedClientFrames) {
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        RelaySide relay(Transport::abridged);
        co_await open_session(driver, relay);
        co_await driver.send(Opcode::binary, relay.encrypt(frame_packet(relay.transport, Bytes(8))),
                             std::nullopt);
        // Waiting for the echo makes sure that the gateway has handled the frame before its
        // violations are read.
        co_await driver.receive();
    });
    EXPECT_THAT(gateway.violations(),
                testing::ElementsAre(HasSubstr("client frame is not masked")));
}

TEST_F(GatewayTest, EndsConnectionsWhoseFirstMessageIsNoInit) {
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        co_await driver.connect(gateway.port(), gateway_host);
        co_await driver.upgrade();
        // One byte short of the 64 that an init has.
        co_await driver.send(Opcode::binary, Bytes(63, 1));
    });
    // drive ends once the bytes are written, perhaps before the gateway has read them, so its
    // record has to be awaited.
    ASSERT_TRUE(last_connection_ends());
    EXPECT_THAT(last_connection().violations,
                testing::ElementsAre(HasSubstr("not the 64-byte relay init")));
}

TEST_F(GatewayTest, PingFirstRecordsThePong) {
    gateway.script(gateway_host, {Accept{}, PingFirst{}});
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        RelaySide relay(Transport::intermediate);
        co_await open_session(driver, relay);
        const ReceivedFrame ping = co_await driver.receive();
        EXPECT_EQ(ping.header.opcode, Opcode::ping);
        co_await driver.send(Opcode::pong, ping.payload);
        // Frames arrive in order, so the echo of this packet shows that the gateway has already
        // taken in the pong sent before it.
        co_await driver.send(Opcode::binary,
                             relay.encrypt(frame_packet(relay.transport, Bytes(8))));
        co_await driver.receive();
    });
    EXPECT_EQ(last_connection().pongs, std::vector<Bytes>{PingFirst{}.payload});
}

TEST_F(GatewayTest, DiscardRecordsMessagesWithoutEchoingThem) {
    gateway.script(gateway_host, {Accept{}, Discard{}});
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        RelaySide relay(Transport::intermediate);
        co_await open_session(driver, relay);
        for (int i = 0; i < 3; ++i)
            co_await driver.send(Opcode::binary,
                                 relay.encrypt(frame_packet(relay.transport, Bytes(100))));
        co_await driver.send(Opcode::ping, to_bytes("after"));
        // The pong comes first: nothing was echoed before it.
        EXPECT_EQ((co_await driver.receive()).header.opcode, Opcode::pong);
    });
    EXPECT_EQ(last_connection().message_count, 3U);
    // 100 bytes of payload and 4 of length make 104 for each packet; neither the 64-byte init nor
    // the ping is counted.
    EXPECT_EQ(last_connection().upstream_bytes, 3U * 104);
}

TEST_F(GatewayTest, FloodSendsItsPacketsAfterTheFirstEcho) {
    gateway.script(gateway_host, {Accept{}, Flood{5, 70000}});
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        RelaySide relay(Transport::padded_intermediate);
        co_await open_session(driver, relay);
        const Bytes first = frame_packet(relay.transport, Bytes(16, 7));
        co_await driver.send(Opcode::binary, relay.encrypt(first));
        EXPECT_EQ(relay.decrypt((co_await driver.receive()).payload), first);
        for (int i = 0; i < 5; ++i) {
            Bytes plain = relay.decrypt((co_await driver.receive()).payload);
            const auto packet = take_packet(relay.transport, plain);
            // take_packet removes what it returns, so nothing left over means that the frame held
            // exactly one packet.
            EXPECT_TRUE(packet && plain.empty());
            if (packet) {
                // The padded transport may put extra bytes after the payload, so only the first
                // 70000 are compared.
                EXPECT_EQ(Bytes(packet->payload().begin(), packet->payload().begin() + 70000),
                          Bytes(70000, 0x5A));
            }
        }
        // One more echo shows that the flood left both cipher streams aligned and the session
        // usable.
        const Bytes last = frame_packet(relay.transport, Bytes(8, 1));
        co_await driver.send(Opcode::binary, relay.encrypt(last));
        EXPECT_EQ(relay.decrypt((co_await driver.receive()).payload), last);
    });
    EXPECT_TRUE(gateway.violations().empty());
}

TEST_F(GatewayTest, CloseAfterSendsItsCodeOnceTheMessagesAreEchoed) {
    gateway.script(gateway_host, {Accept{}, CloseAfter{1, 4000}});
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        RelaySide relay(Transport::abridged);
        co_await open_session(driver, relay);
        co_await driver.send(Opcode::binary,
                             relay.encrypt(frame_packet(relay.transport, Bytes(8))));
        EXPECT_EQ((co_await driver.receive()).header.opcode, Opcode::binary);
        const ReceivedFrame close = co_await driver.receive();
        EXPECT_EQ(close.header.opcode, Opcode::close);
        EXPECT_EQ(close_code(close.payload), 4000);
        // Answers with the same payload, which the gateway keeps as client_close for the check
        // below.
        co_await driver.send(Opcode::close, close.payload);
    });
    ASSERT_TRUE(last_connection_ends());
    EXPECT_EQ(close_code(last_connection().client_close.value()), 4000);
}

struct StreamEndCase {
    const char* name;
    SessionScript script;
    std::error_code error;  // what the client's read gets
    const char* end_reason;
};

TEST_F(GatewayTest, ScriptsEndTheStreamRightAfterTheInit) {
    // The zeros make each script act right after the init, before any further message. A reset
    // reaches the client as connection_reset; a hangup closes TCP without the TLS closing alert,
    // which asio reports as stream_truncated. The half frame is not seen as a frame, because
    // receive waits for all of it.
    const std::vector<StreamEndCase> table{
        {"reset", ResetAfter{0}, asio::error::connection_reset, "reset"},
        {"half a frame", BreakMidFrame{0}, asio::error::connection_reset, "broke off mid-frame"},
        {"hangup", Hangup{0ms}, asio::ssl::error::stream_truncated, "hung up"},
    };
    for (const StreamEndCase& c : table) {
        gateway.script(gateway_host, {Accept{}, c.script});
        in_session([&](GatewayDriver& driver, RelaySide&) -> awaitable<void> {
            // Stays empty if receive returns normally, and then matches no row.
            std::error_code error;
            try {
                co_await driver.receive();
            } catch (const std::system_error& failure) {
                error = failure.code();
            }
            EXPECT_EQ(error, c.error) << c.name;
        });
        ASSERT_TRUE(last_connection_ends()) << c.name;
        EXPECT_EQ(last_connection().end_reason, c.end_reason) << c.name;
    }
}

TEST_F(GatewayTest, FragmentSplitsEachEchoWithAPingAfterTheFirstPiece) {
    gateway.script(gateway_host, {Accept{}, Fragment{3}});
    in_session([&](GatewayDriver& driver, RelaySide& relay) -> awaitable<void> {
        // The 4-byte payload makes a packet of 8 bytes, small but still enough for three pieces.
        for (std::size_t size : {2000, 4}) {
            const Bytes packet = frame_packet(relay.transport, random_bytes(size));
            co_await driver.send(Opcode::binary, relay.encrypt(packet));
            std::vector<std::pair<Opcode, bool>> frames;  // opcode and FIN, in order
            Bytes echoed;
            for (bool message_ended = false; !message_ended;) {
                const ReceivedFrame frame = co_await driver.receive();
                frames.emplace_back(frame.header.opcode, frame.header.fin);
                // A ping may come between the pieces of a message. Its payload is no part of the
                // ciphertext and its FIN bit is set, so going on would spoil the decryption and
                // end the loop early.
                if (frame.header.opcode == Opcode::ping) continue;
                echoed.insert(echoed.end(), frame.payload.begin(), frame.payload.end());
                message_ended = frame.header.fin;
            }
            EXPECT_EQ(frames, (std::vector<std::pair<Opcode, bool>>{{Opcode::binary, false},
                                                                    {Opcode::ping, true},
                                                                    {Opcode::continuation, false},
                                                                    {Opcode::continuation, true}}));
            EXPECT_EQ(relay.decrypt(echoed), packet);
        }
    });
    EXPECT_TRUE(gateway.violations().empty());
}

TEST_F(GatewayTest, MaskedFrameAndOversizePingFollowTheEcho) {
    struct Case {
        SessionScript script;
        Opcode opcode;
        bool masked;
        // For the ping this is 126, one byte over the 125 that a control frame may carry.
        std::uint64_t payload_size;
    };
    // A masked packet of 32 bytes in the intermediate transport: 4 of length, 32 of payload.
    const std::vector<Case> table{{MaskedFrame{1}, Opcode::binary, true, 36},
                                  {OversizePing{1}, Opcode::ping, false, 126}};
    for (const Case& c : table) {
        gateway.script(gateway_host, {Accept{}, c.script});
        in_session([&](GatewayDriver& driver, RelaySide& relay) -> awaitable<void> {
            co_await echo_one(driver, relay);
            ReceivedFrame odd = co_await driver.receive();
            EXPECT_EQ(odd.header.opcode, c.opcode);
            EXPECT_EQ(odd.header.mask.has_value(), c.masked);
            EXPECT_EQ(odd.header.payload_size, c.payload_size);
            // The ping row ends here, as it has no mask to remove and no packet to decrypt.
            if (!odd.header.mask) co_return;
            // receive returns the payload as it came over the wire. The mask lies on top of the
            // encryption, so it has to come off first.
            apply_mask(odd.payload, *odd.header.mask);
            Bytes plain = relay.decrypt(odd.payload);
            const auto packet = take_packet(relay.transport, plain);
            EXPECT_TRUE(packet && plain.empty());
        });
    }
}

TEST_F(GatewayTest, GoSilentEchoesItsMessagesThenNothing) {
    gateway.script(gateway_host, {Accept{}, GoSilent{1}});
    in_session([&](GatewayDriver& driver, RelaySide& relay) -> awaitable<void> {
        co_await echo_one(driver, relay);
        // A gateway that still answers would send a pong, as AnswersClientPingsAndCloses shows.
        co_await driver.send(Opcode::ping, to_bytes("anyone?"));
        asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
        const auto first = co_await (driver.receive() || wait.async_wait(use_awaitable));
        // Index 1 is the timer: no frame came within 300 ms. A closed connection would have thrown
        // out of receive instead.
        EXPECT_EQ(first.index(), 1U);
    });
    EXPECT_FALSE(last_connection().ended);
}

TEST_F(GatewayTest, OversizeFrameAnnouncesMoreThanSixteenMebibytes) {
    gateway.script(gateway_host, {Accept{}, OversizeFrame{}});
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        RelaySide relay(Transport::intermediate);
        co_await open_session(driver, relay);
        // Reads the header alone, since receive would wait for the whole announced payload. The
        // limit is 16777216 bytes.
        EXPECT_GT((co_await driver.receive_header()).payload_size, 16U * 1024 * 1024);
    });
}

TEST_F(GatewayTest, AnswersClientPingsAndCloses) {
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        RelaySide relay(Transport::abridged);
        co_await open_session(driver, relay);
        co_await driver.send(Opcode::ping, to_bytes("abc"));
        const ReceivedFrame pong = co_await driver.receive();
        EXPECT_EQ(pong.header.opcode, Opcode::pong);
        EXPECT_EQ(pong.payload, to_bytes("abc"));
        co_await driver.send(Opcode::close, close_payload(1000));
        const ReceivedFrame close = co_await driver.receive();
        EXPECT_EQ(close.header.opcode, Opcode::close);
        EXPECT_EQ(close_code(close.payload), 1000);
    });
    ASSERT_TRUE(last_connection_ends());
    EXPECT_EQ(close_code(last_connection().client_close.value()), 1000);
}

TEST(GatewayListeners, ServeEveryAddressOnOnePort) {
    TestCa ca;
    TestGateway gateway(ca, any_port({"127.0.0.1", "127.0.0.2"}));
    asio::ssl::context tls = ca.client_context();
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        // The certificate is still checked against gateway_host; only the address dialled differs.
        co_await driver.connect(gateway.port(), gateway_host, "127.0.0.2");
        co_await driver.upgrade();
    });
    EXPECT_EQ(gateway.connections().at(0).local_address, "127.0.0.2");
}

TEST(GatewayListeners, DefaultToTheHttpsPort) {
    TestCa ca;
    // Takes port 443 itself, so the test needs the right to bind it and no other listener in its
    // place.
    TestGateway gateway(ca);
    EXPECT_EQ(gateway.port(), 443);
}

TEST(GatewayListeners, StopClosesTheListener) {
    TestCa ca;
    TestGateway gateway(ca, any_port());
    gateway.stop();
    // port() must still give the old number after stop, so that the refused connection really is
    // to the closed listener.
    EXPECT_THROW(BlockingSocket::connect("127.0.0.1", gateway.port(), 1s), std::system_error);
}

}  // namespace
}  // namespace quillmoor::peers
