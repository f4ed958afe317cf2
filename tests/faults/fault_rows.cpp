// One row per fault: what must happen, asserted with generous waits, and the
// figures (time to detect, descriptors, memory) printed for a closing note.
#include "accepting_server.hpp"
#include "engine_fixture.hpp"
#include "fake_tls_records.hpp"
#include "fault_fixture.hpp"
#include "private_link.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <unistd.h>

namespace quillmoor::test {
namespace {

using peers::Bytes;

const Bytes PACKET_PAYLOAD(64, 0x11);

// The part of a "WS session closed (...)" line between its parentheses.
std::string close_reason(const std::string& line) {
    const auto open = line.find("WS session closed (");
    if (open == std::string::npos) return "no close line";
    const auto from = open + std::string("WS session closed (").size();
    return line.substr(from, line.find("): ", from) - from);
}

// What a flooding gateway sends after its echo: `count` packets of its fixed payload.
Bytes flood_packets(std::size_t count, std::size_t payload_size) {
    const Bytes packet =
        peers::frame_packet(peers::Transport::intermediate, Bytes(payload_size, 0x5A));
    Bytes all;
    for (std::size_t i = 0; i < count; ++i) all.insert(all.end(), packet.begin(), packet.end());
    return all;
}

Bytes joined(Bytes front, const Bytes& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// A gateway that keeps sending for as long as anyone reads.
const peers::Flood ENDLESS_FLOOD{1'000'000, 16 * 1024};

struct VanishCase {
    const char* name;
    peers::SessionScript script;
    std::size_t received_before_cut;  // what the client takes in before it vanishes
};
void PrintTo(const VanishCase& c, std::ostream* out) {
    *out << c.name;
}

class VanishingClient : public FaultTest, public testing::WithParamInterface<VanishCase> {};

TEST_P(VanishingClient, IsFreedWithinTheKeepaliveBound) {
    PrivateLink link;
    start_gateway().script(DC2_NAME, {peers::Accept{}, GetParam().script});
    start_proxy({"--host", "0.0.0.0"});
    std::optional<RawClient> client;
    link.inside(
        [&] { client.emplace(RawClient::connect(PrivateLink::NEAR_ADDRESS, PORT, SECRET, 2)); });
    client->send_packet(PACKET_PAYLOAD);
    ASSERT_TRUE(client->socket().read_at_least(GetParam().received_before_cut, 10s));

    meter().inject();
    link.cut();
    const auto detected = seconds_until_freed();
    EXPECT_TRUE(detected) << "the session outlived " << OUTCOME_CEILING.count() << " ms";
    const std::string reason = close_reason(line_with("WS session closed"));
    meter().report(std::string("1 client vanishes, ") + GetParam().name,
                   detected ? "session freed (" + reason + ")" : "session still held", detected);
}

INSTANTIATE_TEST_SUITE_P(Rows, VanishingClient,
                         testing::Values(VanishCase{"idle", peers::Echo{}, 68},
                                         VanishCase{"while the gateway sends", ENDLESS_FLOOD,
                                                    1 << 20}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, ' ');
                             return name;
                         });

TEST_F(FaultTest, GatewayBehindACutLinkIsGivenUpAndTheClientClosedCleanly) {
    PrivateLink link;
    link.inside([&] {
        peers::GatewayOptions options;
        options.addresses = {PrivateLink::FAR_ADDRESS};
        start_gateway(std::move(options));
    });
    start_proxy({"--dc-ip", std::string("2:") + PrivateLink::FAR_ADDRESS});
    RawClient client = connect_client();
    const Bytes sent = client.send_packet(PACKET_PAYLOAD);
    ASSERT_TRUE(client.socket().read_at_least(sent.size(), 10s));

    meter().inject();
    link.cut();
    client.send_packet(PACKET_PAYLOAD);
    const auto detected = seconds_until_freed();
    EXPECT_TRUE(detected);
    const StreamEnd end = client.socket().read_until_end(OUTCOME_CEILING);
    EXPECT_EQ(end, StreamEnd::fin);
    meter().report("2 gateway silent (link cut) while the client sends",
                   "session freed (" + close_reason(line_with("WS session closed")) +
                       "), client got " + name_of(end),
                   detected);
}

struct GatewayFaultCase {
    const char* name;
    peers::SessionScript script;
};
void PrintTo(const GatewayFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class GatewayFault : public FaultTest, public testing::WithParamInterface<GatewayFaultCase> {};

// The fault comes with the client's second packet.
TEST_P(GatewayFault, ClosesTheClientCleanlyAndFreesTheSession) {
    start_gateway().script(DC2_NAME, {peers::Accept{}, GetParam().script});
    start_proxy();
    RawClient client = connect_client();
    const Bytes sent = client.send_packet(PACKET_PAYLOAD);
    ASSERT_TRUE(client.socket().read_at_least(sent.size(), 10s));

    meter().inject();
    client.send_packet(PACKET_PAYLOAD);
    const StreamEnd end = client.socket().read_until_end(OUTCOME_CEILING);
    const auto detected = seconds_until_freed();
    EXPECT_EQ(end, StreamEnd::fin);
    EXPECT_TRUE(detected);
    meter().report(GetParam().name,
                   "client got " + std::string(name_of(end)) + ", session " +
                       (detected ? "freed (" + close_reason(line_with("WS session closed")) + ")"
                                 : "still held"),
                   detected);
}

INSTANTIATE_TEST_SUITE_P(Rows, GatewayFault,
                         testing::Values(GatewayFaultCase{"3 gateway resets mid-frame",
                                                          peers::BreakMidFrame{2}}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, ' ');
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(FaultTest, ZeroWindowClientIsFreedWithinTheKeepaliveBound) {
    start_gateway().script(DC2_NAME, {peers::Accept{}, ENDLESS_FLOOD});
    start_proxy();
    RawClient client = connect_client(2, 4096);
    meter().inject();
    client.send_packet(PACKET_PAYLOAD);  // and reads nothing more
    ASSERT_TRUE(gateway_->wait_for_packets(1, 10s));
    const auto detected = seconds_until_freed();
    EXPECT_TRUE(detected);
    meter().report("4 zero-window client under a flood",
                   detected ? "session freed (" + close_reason(line_with("WS session closed")) + ")"
                            : "session still held",
                   detected);
}

// The client sends, ends its sending side at once, and must still get all of
// the gateway's answer: its echo and a flood behind it.
TEST_F(FaultTest, HalfClosingClientGetsTheWholeAnswerOverWebSocket) {
    constexpr std::size_t flood = 64;
    constexpr std::size_t size = 16 * 1024;
    start_gateway().script(DC2_NAME, {peers::Accept{}, peers::Flood{flood, size}});
    start_proxy();
    RawClient client = connect_client();
    const Bytes sent = client.send_packet(PACKET_PAYLOAD);
    meter().inject();
    client.socket().shutdown_sending();
    const StreamEnd end = client.socket().read_until_end(OUTCOME_CEILING);
    const Bytes expected = joined(sent, flood_packets(flood, size));
    const Bytes got = client.plain_received();
    EXPECT_EQ(got, expected) << got.size() << " of " << expected.size() << " bytes";
    const auto detected = seconds_until_freed();
    EXPECT_TRUE(detected);
    meter().report("10 half-closing client, WebSocket route",
                   std::to_string(got.size()) + " of " + std::to_string(expected.size()) +
                       " answer bytes, then " + name_of(end),
                   detected);
}

// The binary's direct route leads to Telegram's own addresses, so this row
// runs the engine in this process with its DCs on loopback; what the test
// itself holds (the client's socket) is left out of the count.
using InProcessFault = EngineTest;

TEST_F(InProcessFault, HalfClosingClientGetsTheWholeAnswerOverDirectTcp) {
    peers::TestTcpDc dc1({dc_address(1)});
    start_engine();
    RowMeter meter(::getpid());
    RawClient client = RawClient::connect("127.0.0.1", ENGINE_PORT, ENGINE_SECRET, 1);
    const Bytes sent = client.send_packet(peers::random_bytes(1 << 20));
    meter.inject();
    client.socket().shutdown_sending();
    const StreamEnd end = client.socket().read_until_end(OUTCOME_CEILING);
    const Bytes got = client.plain_received();
    EXPECT_EQ(got, sent) << got.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(end, StreamEnd::fin);
    const auto detected = meter.seconds_until_freed(OUTCOME_CEILING, 1);
    EXPECT_TRUE(detected);
    meter.report("10 half-closing client, direct TCP route (engine in the test process)",
                 std::to_string(got.size()) + " of " + std::to_string(sent.size()) +
                     " answer bytes, then " + name_of(end),
                 detected);
}

// A site that answers once it has the whole ClientHello, then closes.
asio::awaitable<void> answer_hello(asio::ip::tcp::socket socket, std::size_t hello_size,
                                   const Bytes& answer) {
    Bytes hello(hello_size);
    const auto [read_error, read] = co_await asio::async_read(
        socket, asio::buffer(hello), asio::experimental::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    co_await asio::async_write(socket, asio::buffer(answer),
                               asio::experimental::as_tuple(asio::use_awaitable));
}

TEST_F(FaultTest, HalfClosingMaskedProberGetsTheSitesWholeAnswer) {
    const Bytes hello = peers::make_client_hello(OTHER_SECRET, "localhost").record;
    const Bytes answer = peers::random_bytes(256 * 1024);
    peers::AcceptingServer site({asio::ip::make_address("127.0.0.1"), 443},
                                [&](asio::ip::tcp::socket socket) {
                                    return answer_hello(std::move(socket), hello.size(), answer);
                                });
    start_proxy({"--fake-tls-domain", "localhost"});
    ProbeSocket prober = ProbeSocket::connect("127.0.0.1", PORT);
    prober.write_all(hello);
    meter().inject();
    prober.shutdown_sending();
    const StreamEnd end = prober.read_until_end(OUTCOME_CEILING);
    EXPECT_EQ(prober.received(), answer)
        << prober.received().size() << " of " << answer.size() << " bytes";
    EXPECT_EQ(end, StreamEnd::fin);
    const auto detected = seconds_until_freed();
    EXPECT_TRUE(detected);
    meter().report("11 half-closing masked prober",
                   std::to_string(prober.received().size()) + " of " +
                       std::to_string(answer.size()) + " site bytes, then " + name_of(end),
                   detected);
}

}  // namespace
}  // namespace quillmoor::test
