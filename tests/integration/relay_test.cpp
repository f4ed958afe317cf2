// Whole sessions through the real proxy: a test client playing Telegram's
// app, the proxy, and the test gateway standing in for Telegram.
#include "engine_fixture.hpp"
#include "proxy_fixture.hpp"
#include "test_client.hpp"
#include "test_gateway.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>

#include <csignal>
#include <random>

namespace quillmoor::test {
namespace {

using peers::Bytes;
using peers::TestClient;
using peers::Transport;
using namespace std::chrono_literals;

// Drives sessions from a test client through the proxy to a scripted gateway, then compares what
// both ends saw and how the session's end was logged. Tests on ProxyWithGateway run the proxy as a
// process and judge it by its stderr, final statistics and exit code. Those on EngineTest run the
// engine directly, so they can change its timeouts. With the process, start() comes before
// script(), because it creates the gateway; with the engine, settings and scripts are in place
// before start_engine().
constexpr const char* DC2_NAME = "kws2.web.telegram.org";
constexpr const char* FAKE_TLS_DOMAIN = "localhost";

class ProxyWithGateway : public ProxyTest {
protected:
    // gateway_ is null until this runs, so tests script it afterwards, but before a client
    // connects. SSL_CERT_FILE points OpenSSL's default trust at the test CA, which the gateway's
    // certificate depends on.
    void start(bool fake_tls = false) {
        gateway_ = std::make_unique<peers::TestGateway>(ca_);
        std::vector<std::string> args;
        if (fake_tls) args = {"--fake-tls-domain", FAKE_TLS_DOMAIN};
        ProxyTest::start(args, {"SSL_CERT_FILE=" + ca_.ca_path().string()});
    }
    // fake_tls has to match what start() was given, since a proxy with a fake TLS domain redirects
    // plain clients. A negative dc asks for the media variant: -2 is logged as DC2m.
    TestClient connect(Transport transport, bool fake_tls, std::int16_t dc = 2) {
        return fake_tls ? TestClient::connect_ee(PORT, SECRET, FAKE_TLS_DOMAIN, transport, dc)
                        : TestClient::connect_dd(PORT, SECRET, transport, dc);
    }
    // Declared before gateway_, which is built from it, so it is destroyed after the gateway.
    peers::TestCa ca_;
    std::unique_ptr<peers::TestGateway> gateway_;
};

Bytes random_payload(std::size_t size, Transport transport, std::mt19937& rng) {
    // Abridged framing counts length in 4-byte words, so the size is rounded down to a multiple of
    // 4, with one word as the minimum: 1 and 3 become 4, 65535 becomes 65532.
    if (transport == Transport::abridged) size = std::max<std::size_t>(4, size / 4 * 4);
    Bytes payload(size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    return payload;
}

struct TransportCase {
    Transport transport;
    bool fake_tls;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// messages.
void PrintTo(const TransportCase& c, std::ostream* out) {
    *out << peers::name_of(c.transport) << (c.fake_tls ? " ee" : " dd");
}

class EveryTransport : public ProxyWithGateway,
                       public testing::WithParamInterface<TransportCase> {};

TEST_P(EveryTransport, PacketsArriveByteExactOnePerMessageBothWays) {
    const auto [transport, fake_tls] = GetParam();
    start(fake_tls);
    TestClient client = connect(transport, fake_tls);
    // The fixed seed gives the same payload bytes on each run, so a mismatch can be reproduced.
    std::mt19937 rng(1234);
    // From less than one abridged word up to 1 MiB, passing 65535, the largest length that fits in
    // 16 bits.
    const std::size_t sizes[] = {1, 3, 100, 1000, 4096, 65535, 65536, 200000, 1 << 20};

    Bytes stream;
    std::vector<Bytes> sent;
    for (std::size_t size : sizes) {
        const Bytes packet = peers::frame_packet(transport, random_payload(size, transport, rng));
        stream.insert(stream.end(), packet.begin(), packet.end());
        // Kept with its framing, because the echoes and the gateway's record are both compared as
        // framed bytes.
        sent.push_back(packet);
    }
    // Cut anywhere, so reads hold pieces of packets and several packets at once.
    client.send_raw(stream, peers::random_cuts(stream.size(), 40));
    for (const Bytes& packet : sent) {
        const auto echoed = client.recv_packet(10s);
        ASSERT_TRUE(echoed) << "after " << packet.size();
        EXPECT_EQ(echoed->bytes, packet);
    }
    // The gateway's record is filled on its own side of the connection, so wait for it before
    // taking the snapshot.
    ASSERT_TRUE(gateway_->wait_for_packets(sent.size(), 5s));
    const auto seen = gateway_->connections();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].packets, sent);
    // Equal counts mean one WebSocket message for each packet, however the client's bytes were
    // cut.
    EXPECT_EQ(seen[0].message_count, sent.size());
    // The streamed front() is evaluated only when the check fails, so it does not touch an empty
    // list.
    EXPECT_TRUE(gateway_->violations().empty()) << gateway_->violations().front();
    ASSERT_TRUE(seen[0].init);
    EXPECT_EQ(seen[0].init->transport(), transport);
    EXPECT_EQ(seen[0].init->dc_index, 2);
}

INSTANTIATE_TEST_SUITE_P(Clients, EveryTransport,
                         testing::Values(TransportCase{Transport::abridged, false},
                                         TransportCase{Transport::intermediate, false},
                                         TransportCase{Transport::padded_intermediate, false},
                                         TransportCase{Transport::abridged, true},
                                         TransportCase{Transport::intermediate, true},
                                         TransportCase{Transport::padded_intermediate, true}),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores; the suffix keeps the two runs of one transport apart.
                             return std::string(peers::name_of(info.param.transport)) +
                                    (info.param.fake_tls ? "_ee" : "_dd");
                         });

TEST_F(ProxyWithGateway, PacketsOfOneReadLeaveInOneBatch) {
    start();
    TestClient client = connect(Transport::abridged, false);
    Bytes three;
    for (std::uint8_t i = 1; i <= 3; ++i) {
        const Bytes packet = peers::frame_packet(Transport::abridged, Bytes(40, i));
        three.insert(three.end(), packet.begin(), packet.end());
    }
    // Three framed packets go out in a single send, so the proxy can find them together in one
    // read.
    client.send_raw(three);
    ASSERT_TRUE(gateway_->wait_for_packets(3, 5s));
    const auto seen = gateway_->connections();
    ASSERT_EQ(seen[0].message_reads.size(), 3u);
    // Reads are numbered in order, so if the first and third messages share a number, the second
    // came in that read too.
    EXPECT_EQ(seen[0].message_reads[0], seen[0].message_reads[2]);
    // Packets of separate reads travel separately.
    client.send_packet(Bytes(40, 4));
    // The fourth packet was sent only after the first three had arrived, so it cannot join their
    // batch. The earlier snapshot is a copy and still holds three entries, hence the new call to
    // connections().
    ASSERT_TRUE(gateway_->wait_for_packets(4, 5s));
    EXPECT_NE(gateway_->connections()[0].message_reads[3], seen[0].message_reads[2]);
}

TEST_F(ProxyWithGateway, ClientFinishingSendsTheHeldBackTailAndEndsNormally) {
    start();
    gateway_->script(DC2_NAME, {peers::Accept{}, peers::CloseAfter{2, 1000}});
    TestClient client = connect(Transport::intermediate, false);
    // Intermediate framing puts a 4-byte length before the payload, so this is 104 bytes.
    const Bytes whole = peers::frame_packet(Transport::intermediate, Bytes(100, 9));
    client.send_raw(whole);
    ASSERT_TRUE(client.recv_packet(5s));
    // The length field promises 100 bytes but only 26 follow it, so the proxy holds these 30 bytes
    // back as an unfinished packet. With the 104 before them they make the 134.0B in the log line,
    // and the tail counts as the second packet.
    client.send_raw(Bytes(whole.begin(), whole.begin() + 30));  // part of a packet
    ASSERT_TRUE(gateway_->wait_for_packets(1, 5s));
    client.close();
    // The gateway echoes the tail, then closes: after the client finished, that is normal.
    ASSERT_TRUE(logged("DC2 WS session closed (normal): ^134.0B (2 pkts) v134.0B (2 pkts)"));
    ASSERT_TRUE(gateway_->wait_until(
        [](const auto& c) { return c.size() == 1 && c[0].message_count == 2; }, 5s));
    // The surrounding spaces make the match exact: ws=1 would otherwise also match ws=10.
    EXPECT_NE(stop().find(" active=0 ws=1 "), std::string::npos);
}

// reason is matched right after "WS session closed (". Where it ends in a parenthesis the whole
// reason is pinned; the oversize case stops after "protocol error: " and leaves the detail open.
struct EndCase {
    const char* name;
    peers::SessionScript script;
    std::string reason;
};
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class GatewayEnds : public ProxyWithGateway, public testing::WithParamInterface<EndCase> {};

TEST_P(GatewayEnds, TheSessionWithItsReasonAndClosesTheClient) {
    start();
    gateway_->script(DC2_NAME, {peers::Accept{}, GetParam().script});
    TestClient client = connect(Transport::padded_intermediate, false);
    // The scripts act after one message, so this packet is what sets off the ending.
    client.send_packet(Bytes(64, 1));
    EXPECT_TRUE(client.wait_closed(5s));
    EXPECT_TRUE(logged("WS session closed (" + GetParam().reason)) << proxy_->stderr_text();
    const std::string final_stats = stop();
    EXPECT_NE(final_stats.find("total=1 active=0 ws=1 "), std::string::npos) << final_stats;
}

// The same close code 1000 that counts as normal once the client has finished is reported as
// upstream: ws_close here, because the client is still connected.
INSTANTIATE_TEST_SUITE_P(
    Scripts, GatewayEnds,
    testing::Values(EndCase{"Close", peers::CloseAfter{1, 1000}, "upstream: ws_close)"},
                    EndCase{"BreakMidFrame", peers::BreakMidFrame{1}, "upstream: tcp_reset)"},
                    EndCase{"OversizeFrame", peers::OversizeFrame{1},
                            "upstream: protocol error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends until the proxy stops taking what it sends, then until it closes.
class Flood {
public:
    // The thread keeps a reference to client, so the client has to outlive this object. The loop
    // has no other way out than an exception from send_packet.
    explicit Flood(TestClient& client)
        : sender_([&client, this] {
              const Bytes packet(64 * 1024, 0x77);
              try {
                  for (;;) {
                      client.send_packet(packet);
                      ++sent_;
                  }
              } catch (const std::exception&) {
                  // The proxy closed the connection.
              }
          }) {}
    // Blocks until a send throws, so the connection must be closed by then.
    ~Flood() { sender_.join(); }

    // True once nothing more could be sent for a while.
    bool wait_until_stalled(std::chrono::milliseconds quiet = 300ms) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (long last = -1; std::chrono::steady_clock::now() < deadline;) {
            const long now = sent_;
            if (now == last) return true;
            last = now;
            std::this_thread::sleep_for(quiet);
        }
        return false;
    }

private:
    // Written by the sender and read by the test thread, hence atomic. It is declared before
    // sender_ so that it is initialised before the thread starts counting.
    std::atomic<long> sent_ = 0;
    std::thread sender_;
};

TEST_F(ProxyWithGateway, InterruptEndsPromptlyEvenWhenTheGatewayStopsReading) {
    start();
    gateway_->script(DC2_NAME, {peers::Accept{}, peers::StopReading{}});
    TestClient client = connect(Transport::intermediate, false);
    {
        // The inner scope joins the sender before client is destroyed. With the gateway not
        // reading, buffers fill until the proxy takes no more, which is the state the interrupt
        // has to break.
        Flood flood(client);
        ASSERT_TRUE(flood.wait_until_stalled());
        proxy_->signal(SIGINT);
        EXPECT_EQ(proxy_->wait_exit(5s), 0) << proxy_->stderr_text();
    }
    EXPECT_TRUE(logged("DC2 WS session closed (normal)"));
}

TEST_F(ProxyWithGateway, ShutdownEndsRelayingSessionsWithTheirCloseLines) {
    start();
    TestClient a = connect(Transport::intermediate, false);
    TestClient b = connect(Transport::abridged, false, -2);
    a.send_packet(Bytes(8, 1));
    b.send_packet(Bytes(8, 2));
    // Both echoes are awaited so that the two sessions are relaying before stop() is called.
    ASSERT_TRUE(a.recv_packet(5s));
    ASSERT_TRUE(b.recv_packet(5s));
    EXPECT_NE(stop().find("total=2 active=0 ws=2 "), std::string::npos);
    const std::string err = proxy_->stderr_text();
    EXPECT_NE(err.find("DC2 WS session closed (normal)"), std::string::npos) << err;
    EXPECT_NE(err.find("DC2m WS session closed (normal)"), std::string::npos) << err;
    EXPECT_TRUE(a.wait_closed(2s));
    EXPECT_TRUE(b.wait_closed(2s));
}

// Routes through the engine: DC 2 has the gateway, DC 1 only its own server
// over plain TCP.
struct HalfCloseCase {
    const char* name;
    std::int16_t dc;
    bool fake_tls;
};
void PrintTo(const HalfCloseCase& c, std::ostream* out) {
    *out << c.name;
}

class HalfClose : public EngineTest, public testing::WithParamInterface<HalfCloseCase> {
protected:
    // Call this after the test has set its timeouts and scripts, because it starts the engine. The
    // fake TLS domain is likewise set before the start.
    TestClient half_closing_client() {
        settings_.config.fake_tls_domain = GetParam().fake_tls ? FAKE_TLS_DOMAIN : "";
        start_engine();
        return GetParam().fake_tls
                   ? TestClient::connect_ee(ENGINE_PORT, ENGINE_SECRET, FAKE_TLS_DOMAIN,
                                            Transport::intermediate, GetParam().dc)
                   : client(GetParam().dc);
    }
};

TEST_P(HalfClose, TheClientStillGetsTheWholeAnswerThenTheEnd) {
    // Used only by the DirectTcp case; the other two go to DC 2 through the gateway.
    peers::TestTcpDc dc1({.address = dc_address(1)});
    // Only the gateway's close, or the DC's, ends the session before this.
    settings_.timeouts.half_close = 60s;
    gateway_->script(DC2_NAME, {peers::Accept{}, peers::CloseAfter{1, 1000}});
    TestClient c = half_closing_client();
    std::mt19937 rng(77);
    const Bytes sent = c.send_packet(random_payload(1 << 20, Transport::intermediate, rng));
    // Ends only the client's sending side, without waiting for the echo, so the proxy must pass on
    // the end of input and keep relaying the 1 MiB answer back.
    c.shutdown_send();
    const auto echoed = c.recv_packet(10s);
    ASSERT_TRUE(echoed) << log_->text();
    EXPECT_EQ(echoed->bytes, sent);
    EXPECT_TRUE(c.wait_closed(10s));
    // The DirectTcp case has no WebSocket session and so no such line.
    if (GetParam().dc == 2) {
        EXPECT_TRUE(log_->wait_for("DC2 WS session closed (normal)"));
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, HalfClose,
                         testing::Values(HalfCloseCase{"WebSocket", 2, false},
                                         HalfCloseCase{"WebSocketFakeTls", 2, true},
                                         HalfCloseCase{"DirectTcp", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

using EngineRelay = EngineTest;

// Discard takes the packet without replying or closing, so after the client's half-close only the
// 300 ms limit can end the session. That ending is still logged as normal.
TEST_F(EngineRelay, TheHalfCloseLimitEndsASessionWhoseGatewayNeverAnswers) {
    settings_.timeouts.half_close = 300ms;
    gateway_->script(DC2_NAME, {peers::Accept{}, peers::Discard{}});
    start_engine();
    TestClient c = client(2);
    c.send_packet(Bytes(64, 1));
    c.shutdown_send();
    EXPECT_TRUE(c.wait_closed(10s));
    EXPECT_TRUE(log_->wait_for("DC2 WS session closed (normal)"));
}

}  // namespace
}  // namespace quillmoor::test
