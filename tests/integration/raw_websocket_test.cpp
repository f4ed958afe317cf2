// The WebSocket client against the test gateway, over real TLS on loopback.
#include "raw_websocket.hpp"
#include "run_async.hpp"
#include "test_gateway.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillmoor {
namespace {

using test::run_async;
namespace peers = quillmoor::peers;
using namespace std::chrono_literals;

constexpr const char* GATEWAY_NAME = "kws2.web.telegram.org";
constexpr Seconds CLOSE_LIMIT{1};

// One authority for the whole process: the engine reads SSL_CERT_FILE once,
// when its TLS context is first made.
const peers::TestCa& trusted_ca() {
    static const peers::TestCa ca;
    static const bool trusted = ::setenv("SSL_CERT_FILE", ca.ca_path().c_str(), 1) == 0;
    (void)trusted;
    return ca;
}

class WebSocketTest : public testing::Test {
protected:
    peers::TestGateway& gateway(peers::GatewayOptions options = {}) {
        gateway_ = std::make_unique<peers::TestGateway>(trusted_ca(), std::move(options));
        return *gateway_;
    }
    static asio::awaitable<std::unique_ptr<RawWebSocket>> open(std::string domain = GATEWAY_NAME,
                                                               Seconds timeout = Seconds(5)) {
        co_return co_await RawWebSocket::connect("127.0.0.1", std::move(domain), timeout);
    }

    std::unique_ptr<peers::TestGateway> gateway_;
};

// The relay's side of a gateway conversation: its init and its two streams.
struct RelaySide {
    peers::MadeInit init = peers::make_relay_init(peers::tag_of(peers::Transport::intermediate), 2);

    Bytes seal(ByteView payload) {
        return init.streams.forward.apply(
            peers::frame_packet(peers::Transport::intermediate, payload));
    }
    Bytes open(ByteView message) { return init.streams.backward.apply(message); }
};

TEST_F(WebSocketTest, MessagesOfEverySizeEncodingEchoBack) {
    auto& gw = gateway();
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        // 4-byte header + payload: 125 fits the short length, 126 and 65535 the
        // 16-bit one, 65536 the 64-bit one.
        for (std::size_t total : {125u, 126u, 65535u, 65536u, 300000u}) {
            const Bytes payload(total - 4, static_cast<std::uint8_t>(total));
            const Bytes sent = relay.seal(payload);
            co_await ws->send(sent);
            const auto back = co_await ws->recv();
            EXPECT_TRUE(back);
            if (!back) co_return;
            EXPECT_EQ(back->size(), total);
            EXPECT_EQ(relay.open(*back),
                      peers::frame_packet(peers::Transport::intermediate, payload));
        }
        co_await ws->close(CLOSE_LIMIT);
    }());
    const auto seen = gw.connections();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(gw.violations().empty()) << gw.violations().front();
    EXPECT_EQ(seen[0].host, GATEWAY_NAME);
    EXPECT_EQ(seen[0].server_name, GATEWAY_NAME);
    EXPECT_EQ(seen[0].path, "/apiws");
    EXPECT_EQ(seen[0].headers.at("sec-websocket-protocol"), "binary");
    EXPECT_EQ(seen[0].packets.size(), 5u);
}

TEST_F(WebSocketTest, BatchLeavesAsOneMessagePerPart) {
    auto& gw = gateway();
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        const Bytes a = relay.seal(Bytes(8, 1)), b = relay.seal(Bytes(1, 2)),
                    c = relay.seal(Bytes(400, 3));
        const ByteView parts[] = {a, b, c};
        co_await ws->send_batch(parts);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await ws->recv());
        co_await ws->close(CLOSE_LIMIT);
    }());
    EXPECT_EQ(gw.packet_count(), 3u);
    EXPECT_TRUE(gw.violations().empty());
}

struct RefusalCase {
    const char* name;
    peers::UpgradeAnswer answer;
    int status;
    bool redirect;
    std::optional<std::string> location;
    std::string message;
};
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class WebSocketRefusals : public WebSocketTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(WebSocketRefusals, CarryStatusAndLocation) {
    const auto& c = GetParam();
    gateway().script(GATEWAY_NAME, {c.answer, peers::Echo{}});
    try {
        run_async(open());
        FAIL() << "upgrade accepted";
    } catch (const WsHandshakeError& error) {
        EXPECT_EQ(error.status_code, c.status);
        EXPECT_EQ(error.is_redirect(), c.redirect);
        EXPECT_EQ(error.location, c.location);
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WebSocketRefusals,
    testing::Values(RefusalCase{"Redirect", peers::Redirect{"https://elsewhere.example/"}, 302,
                                true, "https://elsewhere.example/", "HTTP 302: HTTP/1.1 302 Found"},
                    RefusalCase{"Forbidden", peers::Forbidden{}, 403, false, std::nullopt,
                                "HTTP 403: HTTP/1.1 403 Forbidden"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketTest, SilentGatewayTimesOutPerLine) {
    gateway().script(GATEWAY_NAME, {peers::Stall{}, peers::Echo{}});
    try {
        run_async(open(GATEWAY_NAME, Seconds(1)));
        FAIL() << "connected";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::timed_out);
    }
}

TEST_F(WebSocketTest, CertificateMustNameTheServer) {
    gateway();
    EXPECT_THROW(run_async(open("kws2.web.telegram.org.evil.example")), std::system_error);
    EXPECT_THROW(run_async(RawWebSocket::connect("127.0.0.1", "a.invalid", Seconds(5), "/apiws",
                                                 std::string("b.invalid"))),
                 std::system_error);
}

TEST_F(WebSocketTest, FrontedConnectionAcceptsACertificateForTheHostDomain) {
    auto& gw = gateway();
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await RawWebSocket::connect("127.0.0.1", GATEWAY_NAME, Seconds(5), "/apiws",
                                                 std::string("front.invalid"));
        co_await ws->close(CLOSE_LIMIT);
    }());
    ASSERT_EQ(gw.connections().size(), 1u);
    EXPECT_EQ(gw.connections()[0].server_name, "front.invalid");
    EXPECT_EQ(gw.connections()[0].host, GATEWAY_NAME);
}

TEST_F(WebSocketTest, PingIsAnsweredAndReadingGoesOn) {
    auto& gw = gateway();
    gw.script(GATEWAY_NAME, {peers::Accept{}, peers::PingFirst{}});
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        co_await ws->send(relay.seal(Bytes(16, 7)));
        EXPECT_TRUE(co_await ws->recv());
        co_await ws->close(CLOSE_LIMIT);
    }());
    // The gateway reads the pong on its own thread, maybe after the close went out.
    ASSERT_TRUE(gw.wait_until(
        [](const auto& all) { return all.size() == 1 && all[0].ended; }, 5s));
    EXPECT_EQ(gw.connections()[0].pongs, (std::vector<Bytes>{peers::PingFirst{}.payload}));
}

TEST_F(WebSocketTest, PeerCloseIsAnsweredAndEndsTheSocket) {
    auto& gw = gateway();
    gw.script(GATEWAY_NAME, {peers::Accept{}, peers::CloseAfter{1, 1000}});
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        co_await ws->send(relay.seal(Bytes(16, 7)));
        EXPECT_TRUE(co_await ws->recv());  // the echo of the one message
        EXPECT_FALSE(co_await ws->recv());
        EXPECT_TRUE(ws->is_closed());
        EXPECT_THROW(co_await ws->send(Bytes(1)), std::system_error);
        co_await ws->close(CLOSE_LIMIT);
    }());
    ASSERT_TRUE(
        gw.wait_until([](const auto& c) { return c.size() == 1 && c[0].client_close; }, 5s));
    EXPECT_EQ(*gw.connections()[0].client_close, (Bytes{0x03, 0xE8}));
}

struct BrokenStreamCase {
    const char* name;
    peers::SessionScript script;
    bool protocol_error;  // else the end of the stream
};
void PrintTo(const BrokenStreamCase& c, std::ostream* out) {
    *out << c.name;
}

class WebSocketBrokenStreams : public WebSocketTest,
                               public testing::WithParamInterface<BrokenStreamCase> {};

TEST_P(WebSocketBrokenStreams, EndTheReceive) {
    gateway().script(GATEWAY_NAME, {peers::Accept{}, GetParam().script});
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        co_await ws->send(relay.seal(Bytes(16, 7)));
        try {
            for (;;) {
                if (!co_await ws->recv()) break;
            }
            ADD_FAILURE() << "receive ended quietly";
        } catch (const WsProtocolError&) {
            EXPECT_TRUE(GetParam().protocol_error);
        } catch (const std::system_error& error) {
            EXPECT_FALSE(GetParam().protocol_error);
            EXPECT_EQ(error.code(), asio::error::eof);
        }
    }());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, WebSocketBrokenStreams,
    testing::Values(BrokenStreamCase{"BreakMidFrame", peers::BreakMidFrame{1}, false},
                    BrokenStreamCase{"OversizeFrame", peers::OversizeFrame{1}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseClose, CodesReasonsAndShortPayloads) {
    const Bytes normal = {0x03, 0xE8};
    const Bytes going_away_text = {0x03, 0xE9, 'b', 'y', 'e'};
    const Bytes custom = {0x0F, 0xA0, 'x'};
    EXPECT_EQ(parse_close(normal).code, 1000);
    EXPECT_EQ(parse_close(normal).reason, " (normal)");
    EXPECT_EQ(parse_close(going_away_text).reason, "bye (going_away)");
    EXPECT_EQ(parse_close(custom).code, 4000);
    EXPECT_EQ(parse_close(custom).reason, "x");
    EXPECT_FALSE(parse_close(Bytes{0x03}).code);
    EXPECT_FALSE(parse_close(Bytes{}).code);
}

TEST(XorMask, EveryLengthAndAlignment) {
    const std::array<std::uint8_t, 4> key = {0x12, 0x34, 0x56, 0x78};
    for (std::size_t n = 0; n < 40; ++n) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        Bytes out(n);
        xor_mask(data, out, key);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], data[i] ^ key[i % 4]) << n;
    }
}

}  // namespace
}  // namespace quillmoor
