// The WebSocket client against the test gateway, over real TLS on loopback.
#include "raw_websocket.hpp"
#include "run_async.hpp"
#include "test_gateway.hpp"
#include "upgrade_request.hpp"
#include "upgrade_test_server.hpp"
#include "websocket_frames.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <numeric>

namespace quillmoor {
namespace {

using test::run_async;
namespace peers = quillmoor::peers;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr const char* GATEWAY_NAME = "kws2.web.telegram.org";
constexpr Seconds CLOSE_LIMIT{1};

// One authority for the whole process: the engine reads SSL_CERT_FILE once,
// when its TLS context is first made.
class WebSocketTest : public testing::Test {
protected:
    // The returned reference holds until the next call or the end of the test, since the fixture
    // owns the gateway. Scripts must be set on it before the connection they are meant for.
    peers::TestGateway& gateway(peers::GatewayOptions options = {}) {
        gateway_ =
            std::make_unique<peers::TestGateway>(peers::trusted_test_ca(), std::move(options));
        return *gateway_;
    }
    static asio::awaitable<std::unique_ptr<RawWebSocket>> open(std::string domain = GATEWAY_NAME,
                                                               Seconds timeout = Seconds(5)) {
        co_return co_await RawWebSocket::connect("127.0.0.1", std::move(domain), timeout);
    }

    // A server on the gateway's address that answers each upgrade request with
    // `answer(request)`, then says nothing more.
    void answer_with(std::function<std::string(const peers::UpgradeRequest&)> answer) {
        server_.reset();  // frees the port
        // `answer` is copied into the handler, which the server keeps after answer_with() has
        // returned.
        server_ = std::make_unique<peers::UpgradeTestServer>(
            peers::trusted_test_ca(), "127.0.0.1", [answer](const peers::SeenUpgrade& seen) {
                return peers::ScriptedAnswer{answer(peers::parse_request(seen.head)), false};
            });
    }

    std::unique_ptr<peers::TestGateway> gateway_;
    std::unique_ptr<peers::UpgradeTestServer> server_;
};

// The relay's side of a gateway conversation: its init and its two streams.
struct RelaySide {
    // The init bytes must be the first message of a conversation. The two streams then run on from
    // call to call, so packets have to be sealed in the order they are sent and echoes opened in
    // the order they arrive.
    peers::MadeInit init = peers::make_relay_init(peers::tag_of(peers::Transport::intermediate), 2);

    // Frames first, then passes header and payload through the stream together: 8 payload bytes
    // become a 12-byte message.
    Bytes seal(ByteView payload) {
        return init.streams.forward.apply(
            peers::frame_packet(peers::Transport::intermediate, payload));
    }
    // The result still carries the 4-byte packet header, so callers compare it with a framed
    // packet or with the payload size plus 4.
    Bytes open(ByteView message) { return init.streams.backward.apply(message); }
};

TEST_F(WebSocketTest, MessagesOfEverySizeEncodingEchoBack) {
    auto& gw = gateway();
    // The lambda is called on the spot and its closure lives until the full expression ends, which
    // is after run_async() has driven the coroutine. Captures by reference therefore stay valid
    // across every co_await; a closure destroyed earlier would leave them dangling.
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        // 4-byte header + payload: 125 fits the short length, 126 and 65535 the
        // 16-bit one, 65536 the 64-bit one.
        for (std::size_t total : {125u, 126u, 65535u, 65536u, 300000u}) {
            // The 4 bytes taken off here come back as the header, so the WebSocket payload is
            // exactly `total` bytes: 121 + 4 = 125 for the first size.
            const Bytes payload(total - 4, static_cast<std::uint8_t>(total));
            const Bytes sent = relay.seal(payload);
            co_await ws->send(sent);
            const auto back = co_await ws->recv();
            EXPECT_TRUE(back);
            // The ASSERT macros leave by a plain `return`, which a coroutine may not contain, so a
            // check that must stop the test is an EXPECT followed by co_return.
            if (!back) co_return;
            EXPECT_EQ(back->size(), total);
            // The echo travels in the other stream, so it is opened before the comparison instead
            // of being matched against the bytes sent.
            EXPECT_EQ(relay.open(*back),
                      peers::frame_packet(peers::Transport::intermediate, payload));
        }
        co_await ws->close(CLOSE_LIMIT);
    }());
    const auto seen = gw.connections();
    ASSERT_EQ(seen.size(), 1u);
    // front() is evaluated only when the expectation fails, that is when there is a violation to
    // show, so an empty list is no problem here.
    EXPECT_TRUE(gw.violations().empty()) << gw.violations().front();
    EXPECT_EQ(seen[0].host, GATEWAY_NAME);
    EXPECT_EQ(seen[0].server_name, GATEWAY_NAME);
    EXPECT_EQ(seen[0].path, "/apiws");
    EXPECT_EQ(seen[0].headers.at("sec-websocket-protocol"), "binary");
    // One packet for each of the five sizes; the init message is not counted among them.
    EXPECT_EQ(seen[0].packets.size(), 5u);
}

// Parts of a packet's frame across calls, copied (short) or masked where
// they lie (long): each packet still arrives as one message.
TEST_F(WebSocketTest, FramesBegunInOneCallAreFinishedByLaterOnes) {
    auto& gw = gateway();
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        // With their 4-byte headers these make packets of 12, 5, 404 and 3000 bytes, 3421 in all.
        const std::size_t payloads[] = {8, 1, 400, 2996};
        std::vector<Bytes> packets;
        for (const std::size_t size : payloads)
            packets.push_back(relay.seal(Bytes(size, static_cast<std::uint8_t>(size))));
        // All packets lie in one writable buffer, because send_frames() may mask a part where it
        // lies. The buffer has to outlive the calls, and a part's bytes are not to be read as
        // plain data after sending.
        Bytes sent = std::accumulate(packets.begin(), packets.end(), Bytes(),
                                     [](Bytes all, const Bytes& packet) {
                                         all.insert(all.end(), packet.begin(), packet.end());
                                         return all;
                                     });
        // The range is half open: at(12, 17) is the 5 bytes of the second packet.
        auto at = [&](std::size_t from, std::size_t to) {
            return std::span(sent).subspan(from, to - from);
        };
        // Packets at 0, 12, 17 and 421; the last is 3000 bytes long.
        const FramePart first[] = {{at(0, 12), 12}, {at(12, 17), 5}, {at(17, 117), 404}};
        // The first part pays the 304 bytes owed and so ends the third frame. The second opens the
        // 3000-byte frame with 2000 bytes, which leaves 1000 for the last call.
        const FramePart second[] = {{at(117, 421), 0}, {at(421, 2421), 3000}};
        const FramePart third[] = {{at(2421, 3421), 0}};
        co_await ws->send_frames(first);
        // A whole message cannot go out inside an open frame, so send() refuses it. The refusal
        // must leave the socket and the wire as they were: the calls below finish the same frame,
        // and the gateway must see four packets and no violation.
        EXPECT_THROW(co_await ws->send(Bytes(4)), std::logic_error);
        co_await ws->send_frames(second);
        // `first` opens a new frame while 1000 bytes of the last one are owed, which is refused
        // just as send() was.
        EXPECT_THROW(co_await ws->send_frames(first), std::logic_error);
        co_await ws->send_frames(third);
        for (const std::size_t size : payloads) {
            const auto echo = co_await ws->recv();
            EXPECT_TRUE(echo);
            if (echo) {
                EXPECT_EQ(relay.open(*echo).size(), size + 4);
            }
        }
        co_await ws->close(CLOSE_LIMIT);
    }());
    EXPECT_EQ(gw.packet_count(), 4u);
    EXPECT_TRUE(gw.violations().empty());
}

// A ping read while a frame is unfinished is answered once the frame is done,
// never inside it.
TEST_F(WebSocketTest, APongWaitsForTheUnfinishedFrame) {
    auto& gw = gateway();
    // Scripts the gateway to accept the upgrade and to send a ping ahead of its echo.
    gw.script(GATEWAY_NAME, {peers::Accept{}, peers::PingFirst{}});
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        Bytes packet = relay.seal(Bytes(2996, 9));
        // Announces the full 3000 bytes but hands over 1500, so the frame is still open when the
        // ping comes in.
        const FramePart start[] = {{std::span(packet).first(1500), packet.size()}};
        const FramePart rest[] = {{std::span(packet).subspan(1500), 0}};
        co_await ws->send_frames(start);
        co_await ws->wait_readable();  // the ping is here
        auto finish = [&]() -> asio::awaitable<void> { co_await ws->send_frames(rest); };
        // Both sides run at the same time and the `&&` completes when both have. The gateway
        // cannot echo a packet it has only half of, so awaiting recv() alone would hang. The void
        // side adds nothing to the result, which leaves `echo` as what recv() returned.
        const auto echo = co_await (ws->recv() && finish());
        EXPECT_TRUE(echo);
        co_await ws->close(CLOSE_LIMIT);
    }());
    ASSERT_TRUE(gw.wait_until([](const auto& all) { return all.size() == 1 && all[0].ended; }, 5s));
    // Exactly one pong, with the ping's own payload. One written into the middle of the open frame
    // would have spoilt the packet and shown up in the checks below.
    EXPECT_EQ(gw.connections()[0].pongs, (std::vector<Bytes>{peers::PingFirst{}.payload}));
    EXPECT_EQ(gw.packet_count(), 1u);
    EXPECT_TRUE(gw.violations().empty());
}

// An upgrade answer and what the resulting WsHandshakeError must hold. `message` is the status
// followed by the whole status line, and `location` is empty for an answer that sends nobody
// elsewhere.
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
    // The echo script is there to complete the pair; a refused upgrade does not get as far as a
    // session.
    gateway().script(GATEWAY_NAME, {c.answer, peers::Echo{}});
    try {
        run_async(open());
        // Reached only if the upgrade went through. FAIL() then returns from the test body, which
        // is allowed here, outside the coroutine.
        FAIL() << "upgrade accepted";
    } catch (const WsHandshakeError& error) {
        EXPECT_EQ(error.status_code, c.status);
        EXPECT_EQ(error.is_redirect(), c.redirect);
        EXPECT_EQ(error.location, c.location);
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// WrongAccept shows that the status alone does not decide: a 101 whose accept value does not match
// the key sent is reported as a handshake error too, with status 101.
INSTANTIATE_TEST_SUITE_P(
    Answers, WebSocketRefusals,
    testing::Values(RefusalCase{"Redirect", peers::Redirect{"https://elsewhere.example/"}, 302,
                                true, "https://elsewhere.example/", "HTTP 302: HTTP/1.1 302 Found"},
                    RefusalCase{"Forbidden", peers::Forbidden{}, 403, false, std::nullopt,
                                "HTTP 403: HTTP/1.1 403 Forbidden"},
                    RefusalCase{"WrongAccept", peers::WrongAccept{}, 101, false, std::nullopt,
                                "HTTP 101: HTTP/1.1 101 Switching Protocols"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnendingCase {
    const char* name;
    peers::UpgradeAnswer answer;
};
void PrintTo(const UnendingCase& c, std::ostream* out) {
    *out << c.name;
}

class UnendingAnswers : public WebSocketTest, public testing::WithParamInterface<UnendingCase> {};

// A trickle of header lines, each well inside the timeout, must not hold the
// connect past it.
TEST_P(UnendingAnswers, ExpireWithTheResponseDeadline) {
    gateway().script(GATEWAY_NAME, {GetParam().answer, peers::Echo{}});
    // The timeout has to cover the whole response. With a line every 10 ms, about thirty arrive
    // within the 0.3 s, so a timer restarted by each read would not run out.
    EXPECT_THROW(run_async(open(GATEWAY_NAME, Seconds(0.3))), DeadlineExpired);
}

INSTANTIATE_TEST_SUITE_P(Answers, UnendingAnswers,
                         testing::Values(UnendingCase{"Stall", peers::Stall{}},
                                         UnendingCase{"Trickle", peers::Trickle{10ms}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The 101 a correct gateway sends, with `padding` in one extra header line.
std::string switching_protocols(const peers::UpgradeRequest& request, std::size_t padding) {
    const std::string answer = peers::switching_protocols(request);
    // Dropping the last two characters removes the blank line that ends the head but keeps the
    // line break of the last header. The padding line goes in there and a new blank line closes
    // the head.
    return answer.substr(0, answer.size() - 2) + "X-Padding: " + std::string(padding, 'p') +
           "\r\n\r\n";
}

// The head of switching_protocols() above without padding.
std::size_t unpadded_size() {
    // Any valid key serves for measuring: the accept value is a base64 SHA-1 digest, 28 characters
    // whatever the key, so the size also holds for the client's random keys. The count includes
    // the X-Padding header itself with an empty value.
    return switching_protocols(
               peers::parse_request("GET / HTTP/1.1\r\nSec-WebSocket-Key: "
                                    "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: "
                                    "binary\r\n\r\n"),
               0)
        .size();
}

TEST_F(WebSocketTest, ResponseHeadMayFillSixteenKibibytesAndNoMore) {
    // The two sizes on either side of the limit, to pin down that a head of exactly MAX_SIZE bytes
    // still passes.
    for (const std::size_t size : {UpgradeResponse::MAX_SIZE, UpgradeResponse::MAX_SIZE + 1}) {
        answer_with([size](const peers::UpgradeRequest& request) {
            // unpadded_size() plus this padding is exactly `size`, down to the closing blank line.
            return switching_protocols(request, size - unpadded_size());
        });
        // Turns the two expected results into text that one comparison can check. Any other
        // exception leaves the lambda and fails the test under its own name.
        const auto outcome = [&]() -> std::string {
            try {
                // The wrapper drops the socket inside the coroutine, so that none outlives the run
                // that made it.
                run_async([&]() -> asio::awaitable<void> { co_await open(); }());
                return "connected";
            } catch (const std::length_error&) {
                return "too long";
            }
        }();
        EXPECT_EQ(outcome, size <= UpgradeResponse::MAX_SIZE ? "connected" : "too long") << size;
    }
}

TEST_F(WebSocketTest, EndlessResponseLineIsCutAtTheLimit) {
    // There is no line break in these 65536 bytes, so the limit must apply while a line is still
    // being collected. A reader that checked only complete lines would go on waiting until the
    // deadline and throw the wrong exception.
    answer_with([](const peers::UpgradeRequest&) { return std::string(64 * 1024, 'x'); });
    EXPECT_THROW(run_async(open()), std::length_error);
}

struct UpgradeHeaderCase {
    const char* name;
    std::function<std::string(std::string)> edit;  // of the correct 101
    bool accepted;
};
void PrintTo(const UpgradeHeaderCase& c, std::ostream* out) {
    *out << c.name;
}

// `from` replaced by `to` in `text`, once.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Text that does not contain `from` comes back unchanged. A refusal case whose pattern stopped
    // matching would thus send a correct 101, connect, and fail on `accepted` instead of passing
    // unnoticed.
    const auto at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::function<std::string(std::string)> replacing(std::string from, std::string to) {
    // The strings are captured by value because the returned function is stored in a test
    // parameter and runs long after this call.
    return [from, to](std::string answer) { return replaced(std::move(answer), from, to); };
}

class UpgradeHeaders : public WebSocketTest,
                       public testing::WithParamInterface<UpgradeHeaderCase> {};

TEST_P(UpgradeHeaders, DecideWhetherA101Upgrades) {
    answer_with([](const peers::UpgradeRequest& request) {
        // GetParam() is static, so the handler reaches the case without capturing the fixture.
        return GetParam().edit(peers::switching_protocols(request));
    });
    try {
        run_async([&]() -> asio::awaitable<void> { co_await open(); }());
        // Reached only when the connect did not throw, so each case is judged on exactly one of
        // the two paths.
        EXPECT_TRUE(GetParam().accepted);
    } catch (const WsHandshakeError& refused) {
        EXPECT_FALSE(GetParam().accepted);
        // The error describes the answer as received: although the upgrade was refused, status,
        // status line and the other headers remain readable.
        EXPECT_EQ(refused.status_code, 101);
        EXPECT_EQ(refused.status_line, "HTTP/1.1 101 Switching Protocols");
        EXPECT_FALSE(refused.is_redirect());
        EXPECT_EQ(refused.headers.count("sec-websocket-protocol"), 1U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeHeaders,
    testing::Values(
        UpgradeHeaderCase{"AsSent", [](std::string answer) { return answer; }, true},
        UpgradeHeaderCase{"NamesInAnyCase",
                          [](std::string answer) {
                              // Changes the case of header names and of the two tokens, but leaves
                              // the accept value alone: base64 is case sensitive, so altering it
                              // would make a different value.
                              return replaced(
                                  replaced(replaced(std::move(answer), "Upgrade: websocket",
                                                    "upgrade: WebSocket"),
                                           "Connection: Upgrade", "CONNECTION: upgrade"),
                                  "Sec-WebSocket-Accept", "sec-websocket-accept");
                          },
                          true},
        UpgradeHeaderCase{"ConnectionListsMoreTokens",
                          replacing("Connection: Upgrade", "Connection: keep-alive, Upgrade"),
                          true},
        UpgradeHeaderCase{"NoAccept", replacing("Sec-WebSocket-Accept", "X-Accept"), false},
        UpgradeHeaderCase{"AcceptOfAnotherKey",
                          [](std::string answer) {
                              // The 8 is the length of "Accept: ", so `start` is the first
                              // character of the value.
                              const auto start = answer.find("Accept: ") + 8;
                              // Picking between two letters guarantees a change: an 'A' becomes
                              // 'B' and anything else becomes 'A'. The value keeps its length, so
                              // only a real comparison with the expected one can reject it.
                              answer[start] = answer[start] == 'A' ? 'B' : 'A';
                              return answer;
                          },
                          false},
        UpgradeHeaderCase{"NoUpgrade", replacing("Upgrade: websocket\r\n", ""), false},
        UpgradeHeaderCase{"UpgradeToAnotherProtocol",
                          replacing("Upgrade: websocket", "Upgrade: h2c"), false},
        UpgradeHeaderCase{"ConnectionWithoutUpgrade",
                          replacing("Connection: Upgrade", "Connection: keep-alive"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketTest, NameTheTlsLayerCannotTakeEndsTheConnectBeforeAnyByte) {
    auto& gw = gateway();
    // A TLS server name may have at most 255 bytes. The name is tried first as the domain, which
    // also serves as server name when none is given, and then as an explicit server name beside a
    // good domain.
    const std::string too_long(300, 'a');
    EXPECT_THROW(run_async(open(too_long)), std::invalid_argument);
    EXPECT_THROW(
        run_async(RawWebSocket::connect("127.0.0.1", GATEWAY_NAME, Seconds(5), "/apiws", too_long)),
        std::invalid_argument);
    // The gateway must not have recorded any connection: the name is rejected before an upgrade
    // can begin.
    EXPECT_EQ(gw.connections().size(), 0U);
}

TEST_F(WebSocketTest, CertificateMustNameTheServer) {
    gateway();
    // The certificate must match the whole name; one that merely starts with the gateway's name
    // does not count.
    EXPECT_THROW(run_async(open("kws2.web.telegram.org.evil.example")), std::system_error);
    // With a separate server name the certificate has to cover at least one of the names involved,
    // and here it covers neither. The next test is the counterpart, where the domain is covered.
    EXPECT_THROW(run_async(RawWebSocket::connect("127.0.0.1", "a.invalid", Seconds(5), "/apiws",
                                                 std::string("b.invalid"))),
                 std::system_error);
}

TEST_F(WebSocketTest, FrontedConnectionAcceptsACertificateForTheHostDomain) {
    auto& gw = gateway();
    run_async([&]() -> asio::awaitable<void> {
        // The TLS handshake asks for front.invalid while the Host header keeps the gateway's name.
        // The certificate is accepted for the latter, so a fronted connection is still tied to the
        // host it means to reach.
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
        // One recv() deals with the ping and goes on to the echo; the ping itself is not handed to
        // the caller.
        EXPECT_TRUE(co_await ws->recv());
        co_await ws->close(CLOSE_LIMIT);
    }());
    // The gateway reads the pong on its own thread, maybe after the close went out.
    ASSERT_TRUE(gw.wait_until([](const auto& all) { return all.size() == 1 && all[0].ended; }, 5s));
    EXPECT_EQ(gw.connections()[0].pongs, (std::vector<Bytes>{peers::PingFirst{}.payload}));
}

TEST_F(WebSocketTest, PeerCloseIsAnsweredAndEndsTheSocket) {
    auto& gw = gateway();
    // The gateway echoes one message and then closes with code 1000.
    gw.script(GATEWAY_NAME, {peers::Accept{}, peers::CloseAfter{1, 1000}});
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        co_await ws->send(relay.seal(Bytes(16, 7)));
        EXPECT_TRUE(co_await ws->recv());  // the echo of the one message
        // An empty result is how recv() reports a close frame, as opposed to the exceptions it
        // throws for a broken stream.
        EXPECT_FALSE(co_await ws->recv());
        EXPECT_TRUE(ws->is_closed());
        EXPECT_THROW(co_await ws->send(Bytes(1)), std::system_error);
        // Closing a socket that the peer has already ended must be accepted quietly, so that
        // callers need not check first.
        co_await ws->close(CLOSE_LIMIT);
    }());
    ASSERT_TRUE(
        gw.wait_until([](const auto& c) { return c.size() == 1 && c[0].client_close; }, 5s));
    // The client's answer repeats the peer's code in network byte order, 0x03 * 256 + 0xE8 = 1000,
    // and adds no reason.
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
            // Messages that arrive before the fault are read and dropped; only the way the loop
            // ends matters. An empty result would mean an orderly close, which none of these
            // scripts sends.
            for (;;) {
                if (!co_await ws->recv()) break;
            }
            ADD_FAILURE() << "receive ended quietly";
        } catch (const WsProtocolError&) {
            EXPECT_TRUE(GetParam().protocol_error);
        } catch (const std::system_error& error) {
            EXPECT_FALSE(GetParam().protocol_error);
            // A connection cut in the middle of a frame must surface as end of file, so that it
            // cannot be taken for a complete message.
            EXPECT_EQ(error.code(), asio::error::eof);
        }
    }());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, WebSocketBrokenStreams,
    testing::Values(BrokenStreamCase{"BreakMidFrame", peers::BreakMidFrame{1}, false},
                    BrokenStreamCase{"OversizeFrame", peers::OversizeFrame{1}, true},
                    BrokenStreamCase{"MaskedFrame", peers::MaskedFrame{1}, true},
                    BrokenStreamCase{"OversizePing", peers::OversizePing{1}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketTest, FragmentedEchoesArriveWholeInOrderAndTheirPingsAreAnswered) {
    auto& gw = gateway();
    gw.script(GATEWAY_NAME, {peers::Accept{}, peers::Fragment{5}});
    const std::vector<std::size_t> sizes = {8, 126, 65536, 300000};
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        RelaySide relay;
        co_await ws->send(relay.init.bytes);
        for (const std::size_t size : sizes) {
            // Random bytes make a lost, repeated or swapped piece visible, which a payload of one
            // repeated value would hide.
            const Bytes payload = peers::random_bytes(size - 4);
            co_await ws->send(relay.seal(payload));
            Bytes echoed;
            // recv() may hand out a message piece by piece, so the pieces are joined until the
            // full size is there.
            while (echoed.size() < size) {
                const auto piece = co_await ws->recv();
                EXPECT_TRUE(piece && !piece->empty());
                // An empty piece would bring the loop no nearer to its end, so it stops the test
                // as a missing one does.
                if (!piece || piece->empty()) co_return;
                echoed.insert(echoed.end(), piece->begin(), piece->end());
            }
            EXPECT_EQ(relay.open(echoed),
                      peers::frame_packet(peers::Transport::intermediate, payload));
        }
        co_await ws->close(CLOSE_LIMIT);
    }());
    ASSERT_TRUE(gw.wait_until([](const auto& all) { return all.size() == 1 && all[0].ended; }, 5s));
    // One ping comes with each message, so four sizes make four pongs, each repeating the ping's
    // text.
    EXPECT_EQ(gw.connections()[0].pongs,
              std::vector<Bytes>(sizes.size(), peers::to_bytes("between fragments")));
    EXPECT_TRUE(gw.violations().empty());
}

// A frame from the server as it stands on the wire: `first` its first byte
// (FIN, reserved bits, opcode), the payload unmasked unless `mask` is given.
Bytes server_frame(std::uint8_t first, ByteView payload,
                   std::optional<peers::FrameMask> mask = std::nullopt) {
    // The encoder supplies a correct length and mask for the payload; overwriting the first byte
    // afterwards allows any mix of FIN, reserved bits and opcode, including ones that break the
    // protocol.
    Bytes frame = peers::encode_frame(peers::Opcode::binary, payload, mask);
    frame[0] = first;
    return frame;
}

// Combined with an opcode into a frame's first byte: FIN | PING is 0x89, and a PING alone is 0x09,
// a control frame wrongly marked as a fragment.
constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t CONTINUATION = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9,
                       PONG = 0xA;

struct FrameSequenceCase {
    const char* name;
    std::vector<Bytes> frames;  // after the 101
    std::string delivered;      // every payload byte recv hands out, in order
    bool protocol_error;        // else the stream ends after the frames
};
void PrintTo(const FrameSequenceCase& c, std::ostream* out) {
    *out << c.name;
}

Bytes text(std::string_view chars) {
    return peers::to_bytes(chars);
}

// A whole message, then `fault`, then a message that must never be handed
// out; `delivered` is what goes out before the fault.
FrameSequenceCase fault(const char* name, std::vector<Bytes> fault, std::string delivered = "ok") {
    std::vector<Bytes> frames{server_frame(FIN | BINARY, text("ok"))};
    frames.insert(frames.end(), fault.begin(), fault.end());
    // This frame is well formed, so if it is delivered, the client has read on past the fault.
    frames.push_back(server_frame(FIN | BINARY, text("never")));
    return {name, frames, std::move(delivered), true};
}

class FrameSequences : public WebSocketTest,
                       public testing::WithParamInterface<FrameSequenceCase> {};

TEST_P(FrameSequences, DeliverEveryDataPayloadInOrderOrFailAtTheFault) {
    answer_with([](const peers::UpgradeRequest& request) {
        std::string answer = peers::switching_protocols(request);
        // The frames follow the 101 in the same answer, so some may arrive in the read that
        // completes the head. The client must keep those bytes for recv() instead of dropping them
        // with the head.
        for (const Bytes& frame : GetParam().frames) answer.append(frame.begin(), frame.end());
        return answer;
    });
    std::string delivered;
    bool protocol_error = false;
    run_async([&]() -> asio::awaitable<void> {
        auto ws = co_await open();
        try {
            for (;;) {
                const auto payload = co_await ws->recv();
                if (!payload) break;
                // Payloads are joined without marking where a message ends, so a case states the
                // bytes and their order, not how they were split up.
                delivered.append(payload->begin(), payload->end());
            }
        } catch (const WsProtocolError&) {
            protocol_error = true;
        } catch (const std::system_error& error) {
            // The server stays silent after the frames, so a test that got
            // this far without a fault ends with a close frame of its own.
            ADD_FAILURE() << error.what();
        }
        // Runs after a close frame and after a protocol error alike; close() must cope with both
        // states.
        co_await ws->close(CLOSE_LIMIT);
    }());
    EXPECT_EQ(delivered, GetParam().delivered);
    EXPECT_EQ(protocol_error, GetParam().protocol_error);
}

// One byte over what a control frame may carry; the case with 125 bytes shows the largest that
// passes.
const Bytes BYTES_126(126, 'c');
const Bytes CLOSE_1000 = peers::close_payload(1000);

// The "okx" cases show that a fragment is handed out as it arrives: "x" is delivered before the
// next frame turns out to be a new message inside the unfinished one. Text and binary frames are
// delivered alike, and empty continuations add nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameSequences,
    testing::Values(
        FrameSequenceCase{
            "FragmentsWithControlFramesBetween",
            {server_frame(BINARY, text("one ")), server_frame(FIN | PING, text("p")),
             server_frame(CONTINUATION, text("two ")), server_frame(FIN | PONG, text("q")),
             server_frame(FIN | CONTINUATION, text("three")),
             server_frame(FIN | TEXT, text(" four")), server_frame(TEXT, text(" five")),
             server_frame(CONTINUATION, {}), server_frame(FIN | CONTINUATION, {}),
             server_frame(FIN | CLOSE, CLOSE_1000)},
            "one two three four five",
            false},
        FrameSequenceCase{
            "ControlFrameOfOneHundredTwentyFiveBytes",
            {server_frame(FIN | PING, Bytes(125, 'p')), server_frame(FIN | BINARY, text("after")),
             server_frame(FIN | CLOSE, CLOSE_1000)},
            "after",
            false},
        fault("ContinuationWithoutMessage", {server_frame(FIN | CONTINUATION, text("x"))}),
        fault("BinaryInsideFragmentedMessage",
              {server_frame(BINARY, text("x")), server_frame(FIN | BINARY, text("y"))}, "okx"),
        fault("TextInsideFragmentedMessage",
              {server_frame(TEXT, text("x")), server_frame(FIN | TEXT, text("y"))}, "okx"),
        fault("Reserved1", {server_frame(FIN | 0x40 | BINARY, text("x"))}),
        fault("Reserved2", {server_frame(FIN | 0x20 | BINARY, text("x"))}),
        fault("Reserved3OnAControlFrame", {server_frame(FIN | 0x10 | PING, text("x"))}),
        fault("Opcode3", {server_frame(FIN | 0x3, text("x"))}),
        fault("Opcode7", {server_frame(FIN | 0x7, text("x"))}),
        fault("Opcode11", {server_frame(FIN | 0xB, text("x"))}),
        fault("Opcode15", {server_frame(FIN | 0xF, text("x"))}),
        fault("Masked", {server_frame(FIN | BINARY, text("x"), peers::FrameMask{1, 2, 3, 4})}),
        fault("PingWithoutFin", {server_frame(PING, text("x"))}),
        fault("CloseWithoutFin", {server_frame(CLOSE, CLOSE_1000)}),
        fault("PingOver125Bytes", {server_frame(FIN | PING, BYTES_126)}),
        fault("PongOver125Bytes", {server_frame(FIN | PONG, BYTES_126)}),
        fault("CloseOver125Bytes", {server_frame(FIN | CLOSE, BYTES_126)})),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseClose, CodesReasonsAndShortPayloads) {
    const Bytes normal = {0x03, 0xE8};
    // 0x03E9 is 1001. A known code adds its name in brackets after the peer's text, while 4000
    // below leaves the text as it came. With no text the name stands alone behind its space, as in
    // " (normal)".
    const Bytes going_away_text = {0x03, 0xE9, 'b', 'y', 'e'};
    const Bytes custom = {0x0F, 0xA0, 'x'};
    EXPECT_EQ(parse_close(normal).code, 1000);
    EXPECT_EQ(parse_close(normal).reason, " (normal)");
    EXPECT_EQ(parse_close(going_away_text).reason, "bye (going_away)");
    EXPECT_EQ(parse_close(custom).code, 4000);
    EXPECT_EQ(parse_close(custom).reason, "x");
    // A code takes two bytes, so a payload of one or none yields no code instead of a misread one.
    EXPECT_FALSE(parse_close(Bytes{0x03}).code);
    EXPECT_FALSE(parse_close(Bytes{}).code);
}

// A payload masked in pieces, each in place and at its phase, reads as one
// masked whole.
TEST(XorMask, EveryLengthPhaseAndPieceInPlace) {
    const std::array<std::uint8_t, 4> key = {0x12, 0x34, 0x56, 0x78};
    // Lengths up to 39 include empty input, whole multiples of the 4-byte key and every remainder,
    // so a version that works in wider blocks has its tails checked as well.
    for (std::size_t n = 0; n < 40; ++n) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        // Cuts at 0 and at `n` leave one of the pieces empty, which must change nothing.
        for (std::size_t cut = 0; cut <= n; ++cut) {
            Bytes out = data;
            xor_mask(ByteView(out).first(cut), std::span(out).first(cut), key);
            // The last argument is the piece's offset in the payload and sets where in the key it
            // starts. With a cut at 5 the second piece begins with key[1], 0x34; starting again at
            // key[0] would garble everything after the cut.
            xor_mask(ByteView(out).subspan(cut), std::span(out).subspan(cut), key, cut);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(out[i], data[i] ^ key[i % 4]) << n << " cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace quillmoor
