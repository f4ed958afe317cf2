// One row per fault: what must happen, asserted with generous waits, and the
// figures (time to detect, descriptors, memory) printed for a closing note.
#include "accepting_server.hpp"
#include "engine_fixture.hpp"
#include "eventually.hpp"
#include "fake_tls_records.hpp"
#include "fault_fixture.hpp"
#include "private_link.hpp"

#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillmoor::test {
namespace {

using peers::Bytes;

const Bytes PACKET_PAYLOAD(64, 0x11);
// Its echo: the payload behind an intermediate header of four bytes.
const std::size_t ECHO_SIZE = PACKET_PAYLOAD.size() + 4;
// A gateway that keeps sending for as long as anyone reads.
const peers::Flood ENDLESS_FLOOD{1'000'000, 16 * 1024};

// Test names from row names: "3 gateway resets mid-frame" gives 3GatewayResetsMidFrame.
const auto ROW_NAME = [](const auto& info) {
    std::string name;
    bool word_start = true;
    for (const char c : std::string(info.param.name)) {
        const bool kept = std::isalnum(static_cast<unsigned char>(c));
        if (kept) name += word_start ? static_cast<char>(std::toupper(c)) : c;
        word_start = !kept;
    }
    return name;
};

Bytes joined(Bytes front, const Bytes& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// What a flooding gateway sends after its echo: `count` packets of its fixed payload.
Bytes flood_packets(std::size_t count, std::size_t payload_size) {
    const Bytes packet =
        peers::frame_packet(peers::Transport::intermediate, Bytes(payload_size, 0x5A));
    Bytes all;
    for (std::size_t i = 0; i < count; ++i) all = joined(std::move(all), packet);
    return all;
}

std::string bytes_outcome(std::size_t got, std::size_t expected, StreamEnd end) {
    return std::to_string(got) + " of " + std::to_string(expected) + " bytes, then " + name_of(end);
}

// Sends packets from a thread of its own until the connection fails.
class SendingClient {
public:
    explicit SendingClient(RawClient& client)
        : client_(client), sender_([this] {
              const Bytes payload(64 * 1024, 0x22);
              try {
                  for (;;) client_.send_packet(payload);
              } catch (const std::system_error&) {
                  // The proxy ended the connection.
              }
          }) {}
    ~SendingClient() {
        client_.socket().shutdown_sending();
        sender_.join();
    }

private:
    RawClient& client_;
    std::thread sender_;
};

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
    const auto freed = seconds_until_freed();
    EXPECT_TRUE(freed) << "the session outlived " << OUTCOME_CEILING.count() << " ms";
    meter().report(std::string("1 client vanishes ") + GetParam().name, session_outcome(freed),
                   freed);
}

INSTANTIATE_TEST_SUITE_P(Rows, VanishingClient,
                         testing::Values(VanishCase{"idle", peers::Echo{}, ECHO_SIZE},
                                         VanishCase{"while the gateway sends", ENDLESS_FLOOD,
                                                    1 << 20}),
                         ROW_NAME);

struct SilenceCase {
    const char* name;
    bool cut_link;  // the gateway stands behind a link that is cut
    peers::SessionScript script;
};
void PrintTo(const SilenceCase& c, std::ostream* out) {
    *out << c.name;
}

class SilentGateway : public FaultTest, public testing::WithParamInterface<SilenceCase> {};

// The gateway falls silent after its first echo while the client goes on sending.
TEST_P(SilentGateway, IsGivenUpAndTheClientClosedCleanly) {
    std::optional<PrivateLink> link;
    std::string gateway_address = "127.0.0.1";
    const auto start_scripted_gateway = [&] {
        peers::GatewayOptions options;
        options.addresses = {gateway_address};
        start_gateway(std::move(options)).script(DC2_NAME, {peers::Accept{}, GetParam().script});
    };
    if (GetParam().cut_link) {
        link.emplace();
        gateway_address = PrivateLink::FAR_ADDRESS;
        link->inside(start_scripted_gateway);
    } else {
        start_scripted_gateway();
    }
    start_proxy({"--dc-ip", "2:" + gateway_address});
    RawClient client = connect_client();
    const Bytes sent = client.send_packet(PACKET_PAYLOAD);
    ASSERT_TRUE(client.socket().read_at_least(sent.size(), 10s));

    meter().inject();
    if (link) link->cut();
    StreamEnd end;
    {
        SendingClient sending(client);
        end = client.socket().read_until_end(OUTCOME_CEILING);
    }
    const double ended = meter().seconds_since_injection();
    const auto freed = seconds_until_freed();
    EXPECT_TRUE(freed);
    EXPECT_EQ(end, StreamEnd::fin);
    meter().report(std::string("2 gateway silent: ") + GetParam().name,
                   fmt::format("{}; client got {} after {:.2f} s", session_outcome(freed),
                               name_of(end), ended),
                   freed);
}

INSTANTIATE_TEST_SUITE_P(Rows, SilentGateway,
                         testing::Values(SilenceCase{"link cut", true, peers::Echo{}},
                                         SilenceCase{"stops reading and writing", false,
                                                     peers::GoSilent{1}}),
                         ROW_NAME);

struct GatewayFaultCase {
    const char* name;
    peers::SessionScript script;  // its fault comes after the second message
};
void PrintTo(const GatewayFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class GatewayFault : public FaultTest, public testing::WithParamInterface<GatewayFaultCase> {};

// Whatever the fault, the client gets the echoes that came before it (the
// second maybe cut short), nothing after it, and an orderly end.
TEST_P(GatewayFault, EndsTheClientCleanlyWithNothingAfterIt) {
    start_gateway().script(DC2_NAME, {peers::Accept{}, GetParam().script});
    start_proxy();
    RawClient client = connect_client();
    const Bytes first = client.send_packet(PACKET_PAYLOAD);
    ASSERT_TRUE(client.socket().read_at_least(first.size(), 10s));

    meter().inject();
    const Bytes before_fault = joined(first, client.send_packet(PACKET_PAYLOAD));
    const StreamEnd end = client.socket().read_until_end(OUTCOME_CEILING);
    const double ended = meter().seconds_since_injection();
    const auto freed = seconds_until_freed();
    const Bytes got = client.plain_received();
    EXPECT_EQ(end, StreamEnd::fin);
    EXPECT_TRUE(got.size() <= before_fault.size() &&
                std::equal(got.begin(), got.end(), before_fault.begin()))
        << got.size() << " bytes, not what came before the fault";
    EXPECT_TRUE(freed);
    meter().report(GetParam().name,
                   fmt::format("client got {} after {:.2f} s; {}",
                               bytes_outcome(got.size(), before_fault.size(), end), ended,
                               session_outcome(freed)),
                   freed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GatewayFault,
    testing::Values(GatewayFaultCase{"3 gateway resets mid-session", peers::ResetAfter{2}},
                    GatewayFaultCase{"3 gateway resets mid-frame", peers::BreakMidFrame{2}},
                    GatewayFaultCase{"8 masked server frame", peers::MaskedFrame{2}},
                    GatewayFaultCase{"9 oversize ping", peers::OversizePing{2}}),
    ROW_NAME);

TEST_F(FaultTest, ZeroWindowClientIsFreedWithinTheKeepaliveBound) {
    start_gateway().script(DC2_NAME, {peers::Accept{}, ENDLESS_FLOOD});
    start_proxy();
    RawClient client = connect_client(2, 4096);
    meter().inject();
    client.send_packet(PACKET_PAYLOAD);  // and reads nothing more
    ASSERT_TRUE(gateway_->wait_for_packets(1, 10s));
    const auto freed = seconds_until_freed();
    EXPECT_TRUE(freed);
    meter().report("4 zero-window client under a flood", session_outcome(freed), freed);
}

struct UpgradeFaultCase {
    const char* name;
    peers::UpgradeAnswer answer;  // from every name of the gateway
    bool pooled;                  // whether the proxy keeps a pool
    std::string refusal_line;     // the proxy's word that the gateway failed
};
void PrintTo(const UpgradeFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class UpgradeFault : public FaultTest, public testing::WithParamInterface<UpgradeFaultCase> {
protected:
    // With a pool, waits until the gateway's and the Worker's are filled (the
    // Worker's for the four DCs without a gateway) and measures from there.
    void start_pooled_proxy() {
        start_proxy({"--pool-size", "2", "--cfproxy-worker-domain", WORKER_NAME});
        ASSERT_TRUE(proxy_->wait_for_stderr_count("WS pool refilled DC", 4));
        ASSERT_TRUE(proxy_->wait_for_stderr_count("CF worker pool refilled DC", 4));
        measure_from_here();
    }
};

// The next route is a Worker on loopback; fronting is refused at once.
TEST_P(UpgradeFault, TheSessionTakesTheNextRouteAndIsServed) {
    peers::GatewayOptions options;
    options.addresses = {"127.0.0.1", WORKER_ADDRESS};
    peers::TestGateway& gateway = start_gateway(std::move(options));
    gateway.script_default({GetParam().answer, peers::Echo{}});
    gateway.script_fronted(DC2_NAME, {peers::Forbidden{}, peers::Echo{}});
    gateway.script(WORKER_NAME, {peers::Accept{}, peers::Echo{}});
    if (GetParam().pooled) {
        ASSERT_NO_FATAL_FAILURE(start_pooled_proxy());
        EXPECT_NE(line_with("WS pool refilled DC2: ").find(": 0 ready"), std::string::npos)
            << "a connection the gateway failed was pooled";
    } else {
        start_proxy({"--cfproxy-worker-domain", WORKER_NAME});
    }

    meter().inject();
    std::optional<RawClient> client = connect_client();
    const auto detected = seconds_until_logged(GetParam().refusal_line);
    const Bytes sent = client->send_packet(PACKET_PAYLOAD);
    EXPECT_TRUE(client->socket().read_at_least(sent.size(), OUTCOME_CEILING));
    const Bytes got = client->plain_received();
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(logged("] DC2 -> trying CF worker " + std::string(WORKER_NAME)));
    EXPECT_EQ(proxy_->stderr_text().find("WS pool hit DC2 "), std::string::npos);
    client.reset();
    // Its first use leaves the Worker's pool two connections for this DC.
    const auto freed = meter().seconds_until_freed(OUTCOME_CEILING, GetParam().pooled ? 2 : 0);
    EXPECT_TRUE(freed) << "something stayed held";
    meter().report(GetParam().name,
                   std::string(got == sent ? "served byte-exact" : "NOT served") +
                       " by the Worker route; after the client left, " +
                       (freed ? "all freed" : "something held"),
                   detected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpgradeFault,
    testing::Values(UpgradeFaultCase{"5 trickling upgrade response", peers::Trickle{100ms}, false,
                                     "WS connect timed out via"},
                    UpgradeFaultCase{"6 wrong accept key", peers::WrongAccept{}, true,
                                     "WS handshake: "}),
    ROW_NAME);

TEST_F(FaultTest, FragmentedMessagesReachTheClientByteExact) {
    start_gateway().script(DC2_NAME, {peers::Accept{}, peers::Fragment{3}});
    start_proxy();
    RawClient client = connect_client();
    Bytes sent;
    for (std::size_t size : {4, 1000, 70'000, 300'000})
        sent = joined(std::move(sent), client.send_packet(peers::random_bytes(size)));
    EXPECT_TRUE(client.socket().read_at_least(sent.size(), OUTCOME_CEILING));
    const Bytes got = client.plain_received();
    EXPECT_EQ(got, sent);
    meter().inject();
    client.socket().close();
    const auto freed = seconds_until_freed();
    EXPECT_TRUE(freed);
    meter().report("7 fragmented messages",
                   std::to_string(got.size()) + " of " + std::to_string(sent.size()) +
                       (got == sent ? " bytes, byte-exact; " : " bytes, NOT byte-exact; ") +
                       session_outcome(freed) + " after the client closed",
                   freed);
}

// The client sends, ends its sending side at once, and must still get all of
// the gateway's answer: its echo and a flood behind it.
TEST_F(FaultTest, HalfClosingClientGetsTheWholeAnswerOverWebSocket) {
    constexpr std::size_t flood = 64;
    constexpr std::size_t size = 16 * 1024;
    start_gateway().script(DC2_NAME, {peers::Accept{}, peers::Flood{flood, size}});
    start_proxy();
    RawClient client = connect_client();
    const Bytes expected = joined(client.send_packet(PACKET_PAYLOAD), flood_packets(flood, size));
    meter().inject();
    client.socket().shutdown_sending();
    const StreamEnd end = client.socket().read_until_end(OUTCOME_CEILING);
    const Bytes got = client.plain_received();
    EXPECT_EQ(got, expected) << got.size() << " of " << expected.size() << " bytes";
    const auto freed = seconds_until_freed();
    EXPECT_TRUE(freed);
    meter().report("10 half-closing client, WebSocket route",
                   bytes_outcome(got.size(), expected.size(), end), freed);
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
    const auto freed = meter.seconds_until_freed(OUTCOME_CEILING, 1);
    EXPECT_TRUE(freed);
    meter.report("10 half-closing client, direct TCP route (engine in the test process)",
                 bytes_outcome(got.size(), sent.size(), end), freed);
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
    const auto freed = seconds_until_freed();
    EXPECT_TRUE(freed);
    meter().report("11 half-closing masked prober",
                   "site's answer: " + bytes_outcome(prober.received().size(), answer.size(), end),
                   freed);
}

// This namespace's TCP connections to `port` whose far end has closed while
// ours stays open (CLOSE_WAIT).
std::size_t connections_ended_by_peer(std::uint16_t port) {
    constexpr std::string_view close_wait = "08";
    const std::string remote_port = fmt::format(":{:04X}", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == close_wait && remote.ends_with(remote_port)) ++count;
    }
    return count;
}

// A laptop sleeps: the proxy is stopped while the gateway drops its idle
// pooled connections, then goes on. The pool's age limit (120 s) cannot be
// shortened from the command line, so the gateway's hang-up stands in for it.
TEST_F(FaultTest, AfterASleepTheNextSessionIsServedOnItsFirstRoute) {
    constexpr auto hangup_after = 3s;  // long enough for the pool to fill before the stop
    start_gateway().script(DC2_NAME, {peers::Accept{}, peers::Hangup{hangup_after}});
    start_proxy({"--pool-size", "2"});
    ASSERT_TRUE(proxy_->wait_for_stderr_count("WS pool refilled DC", 4));
    ASSERT_NE(line_with("WS pool refilled DC2: ").find(": 2 ready"), std::string::npos);
    measure_from_here();

    proxy_->signal(SIGSTOP);
    gateway_->script(DC2_NAME, {peers::Accept{}, peers::Echo{}});
    // The kernel takes the gateway's FIN for the stopped proxy.
    const bool hung_up = eventually([] { return connections_ended_by_peer(443) >= 2; },
                                    hangup_after + OUTCOME_CEILING);
    proxy_->signal(SIGCONT);
    ASSERT_TRUE(hung_up);

    meter().inject();
    std::optional<RawClient> client = connect_client();
    const Bytes sent = client->send_packet(PACKET_PAYLOAD);
    EXPECT_TRUE(client->socket().read_at_least(sent.size(), OUTCOME_CEILING));
    const double served = meter().seconds_since_injection();
    const Bytes got = client->plain_received();
    EXPECT_EQ(got, sent);
    const std::string err = proxy_->stderr_text();
    const bool dropped_handed_out = err.find("WS pool hit DC2 ") != std::string::npos;
    EXPECT_FALSE(dropped_handed_out) << "a connection the gateway had dropped was handed out";
    EXPECT_NE(err.find("] DC2 -> wss://" + std::string(DC2_NAME)), std::string::npos) << err;
    client.reset();
    const auto freed = seconds_until_freed();
    meter().report(
        "12 sleep: SIGSTOP while the pooled connections are dropped",
        fmt::format("{} after {:.2f} s, {}; {}", got == sent ? "served" : "NOT served", served,
                    dropped_handed_out ? "a dropped pooled connection handed out"
                                       : "on a fresh connection, no dropped one handed out",
                    session_outcome(freed)),
        std::nullopt);
}

}  // namespace
}  // namespace quillmoor::test
