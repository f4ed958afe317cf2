// What precedes a client's init, through the running proxy: fake-TLS
// admission, masking and redirect, the PROXY header, and the handshake timeout.
#include "accepting_server.hpp"
#include "engine_fixture.hpp"
#include "fake_tls_records.hpp"
#include "proxy_fixture.hpp"
#include "test_ca.hpp"
#include "test_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillmoor::test {
namespace {

using peers::BlockingSocket;
using peers::Bytes;
using peers::ClientOptions;
using peers::RecordType;
using peers::TestClient;
using peers::Transport;

// The tests that refuse masking rely on nothing listening at localhost:443, while others put their
// own site on port 443, so an unrelated server there would break them.
const std::string OPENSSL = "/usr/bin/openssl";
constexpr std::uint16_t MASKING_PORT = 443;
const std::vector<std::string> FAKE_TLS = {"--fake-tls-domain", "localhost"};

using ProxyIntake = ProxyTest;

BlockingSocket connect_to_proxy() {
    return BlockingSocket::connect("127.0.0.1", PORT, 2s);
}

// Everything the proxy sends until it closes; nothing when it does not close in time.
std::optional<Bytes> read_until_close(BlockingSocket& socket, std::chrono::milliseconds timeout) {
    // The deadline is fixed once for the whole read, so a peer that keeps trickling bytes cannot
    // stretch the wait beyond the timeout.
    const auto deadline = peers::deadline_after(timeout);
    Bytes all;
    for (;;) {
        const auto chunk = socket.read_some(peers::time_left(deadline));
        // No chunk means the time ran out; an empty chunk means the peer closed. A caller that
        // compares the result with Bytes() therefore asks for a close with no bytes before it, and
        // a timeout fails that comparison.
        if (!chunk) return std::nullopt;
        if (chunk->empty()) return all;
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
}

// Tries up to 100 times with 50 ms pauses, so a server whose port refuses connections at once gets
// about five seconds to start. Exceptions other than std::system_error pass through to the test.
bool wait_until_listening(std::uint16_t port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            BlockingSocket::connect("127.0.0.1", port, 100ms);
            return true;
        } catch (const std::system_error&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    return false;
}

Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// An intermediate-transport init for DC 2, as a "dd" client sends it.
Bytes plain_init() {
    return peers::make_client_init(SECRET, peers::tag_of(Transport::intermediate), 2).bytes;
}

TEST_F(ProxyIntake, FakeTlsClientGetsTheFlightAndItsInitIsReadFromRecords) {
    start(FAKE_TLS);
    ClientOptions split;
    split.init_cuts = {7, 33};  // three records, after a ChangeCipherSpec
    // connect_ee throws unless the first answer is our signed ServerHello flight.
    TestClient::connect_ee(PORT, SECRET, "localhost", Transport::padded_intermediate, 2, split);
    // The leading "] " matches the end of the bracketed client label that starts a session's
    // message, so the text must follow it directly.
    EXPECT_TRUE(proxy_->wait_for_stderr("] Fake TLS handshake ok (ts="));
    // The logged proto shows which transport the init named: padded_intermediate gives 0xDD bytes,
    // abridged 0xEF and intermediate 0xEE.
    EXPECT_TRUE(proxy_->wait_for_stderr("] handshake ok: DC2 proto=0xDDDDDDDD"));
}

struct SkewCase {
    std::string name;
    // Positive puts the client's clock ahead of the proxy's, negative behind.
    std::int64_t skew_seconds;
    bool admitted;
};
// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const SkewCase& c, std::ostream* out) {
    *out << c.name;
}

class ClockSkew : public ProxyIntake, public testing::WithParamInterface<SkewCase> {};

TEST_P(ClockSkew, AdmitsUpTo120SecondsEitherWay) {
    start(FAKE_TLS);
    ClientOptions options;
    options.clock_skew_seconds = GetParam().skew_seconds;
    // Both clocks must read the same second, or a case on the edge could flip.
    const auto now = std::chrono::system_clock::now();
    // Waits for the next whole second plus 50 ms: from 10.30 until 11.05, which leaves about 950
    // ms before the second changes. Without it, a hello stamped 121 s ahead at 10.99 could be
    // checked at 11.00, look 120 s ahead and be admitted.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 50ms);
    if (GetParam().admitted) {
        TestClient::connect_ee(PORT, SECRET, "localhost", Transport::abridged, 2, options);
        EXPECT_TRUE(proxy_->wait_for_stderr("] handshake ok: DC2 proto=0xEFEFEFEF"));
    } else {
        EXPECT_THROW(
            TestClient::connect_ee(PORT, SECRET, "localhost", Transport::abridged, 2, options),
            std::runtime_error);
        // The throw alone could come from some other failure; this line ties it to the check of
        // the hello.
        EXPECT_TRUE(proxy_->wait_for_stderr("] Fake TLS verify failed (size="));
    }
}

// Each direction is tried on both sides of the edge: 120 s is still admitted, 121 s is not.
INSTANTIATE_TEST_SUITE_P(
    FakeTls, ClockSkew,
    testing::Values(SkewCase{"Ahead120", 120, true}, SkewCase{"Behind120", -120, true},
                    SkewCase{"Ahead121", 121, false}, SkewCase{"Behind121", -121, false}),
    [](const testing::TestParamInfo<SkewCase>& info) { return info.param.name; });

struct SkewWarningCase {
    std::string name;
    std::int64_t skew_seconds;
    // Used as the tail of a regular expression that must match the whole line, so regex characters
    // in it need escaping and nothing may follow it in the log.
    std::string warning;
};
void PrintTo(const SkewWarningCase& c, std::ostream* out) {
    *out << c.name;
}

class SkewWarning : public ProxyIntake, public testing::WithParamInterface<SkewWarningCase> {};

TEST_P(SkewWarning, NamesTheSkewAndItsDirectionOnceAMinutePerAddress) {
    start(FAKE_TLS);
    ClientOptions options;
    options.clock_skew_seconds = GetParam().skew_seconds;
    const auto now = std::chrono::system_clock::now();
    // Starts early in a second, so that the logged skew comes out as exactly 300 s and not one
    // more or less.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 50ms);
    // Two refusals from the same address well within a minute, which must yield a single warning.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_THROW(
            TestClient::connect_ee(PORT, SECRET, "localhost", Transport::abridged, 2, options),
            std::runtime_error);
    // Both refusals must be in the log before warnings are counted, or the second session might
    // not have had its chance to warn.
    ASSERT_TRUE(proxy_->wait_for_stderr_count("] Fake TLS verify failed (size=", 2));
    const std::string line = line_with("fake TLS: client clock is");
    EXPECT_THAT(line, testing::MatchesRegex(".*WARNING  \\[127\\.0\\.0\\.1:[0-9]+\\] " +
                                            GetParam().warning));
    // The log is read after the proxy has stopped, so a late second warning would be counted too.
    stop();
    const std::string err = proxy_->stderr_text();
    // The first and last occurrence coincide when there is just one. Both would also be npos with
    // none, but the match on the line above has already ruled that out.
    EXPECT_EQ(err.find("fake TLS: client clock is"), err.rfind("fake TLS: client clock is"));
}

INSTANTIATE_TEST_SUITE_P(
    FakeTls, SkewWarning,
    testing::Values(SkewWarningCase{"Behind300", -300,
                                    "fake TLS: client clock is 300 s behind this computer; set "
                                    "the device's clock"},
                    SkewWarningCase{"Ahead300", 300,
                                    "fake TLS: client clock is 300 s ahead of this computer; set "
                                    "the device's clock"}),
    [](const testing::TestParamInfo<SkewWarningCase>& info) { return info.param.name; });

TEST_F(ProxyIntake, AReplayedClientHelloIsMasked) {
    start(FAKE_TLS);
    // Both connections send these same bytes; the replay has to be an exact copy.
    const Bytes hello = peers::make_client_hello(SECRET, "localhost").record;
    auto first = connect_to_proxy();
    first.write_all(hello);
    const auto flight = first.read_some(5s);
    // Waiting for the answer settles the order: the proxy has accepted this hello before the
    // second copy is sent.
    ASSERT_TRUE(flight && !flight->empty()) << "the first hello is answered";
    auto replay = connect_to_proxy();
    replay.write_all(hello);
    // The replay is passed on to localhost:443, where nothing listens in this test, so the client
    // sees a close without a single byte.
    EXPECT_EQ(read_until_close(replay, 5s), Bytes()) << "masked, and the site refuses";
    EXPECT_TRUE(proxy_->wait_for_stderr("] Fake TLS ClientHello replayed -> masking"));
    EXPECT_TRUE(proxy_->wait_for_stderr("] masking: cannot connect to localhost:443"));
}

TEST_F(ProxyIntake, AReplayedPlainInitIsTreatedLikeAWrongSecret) {
    start();
    const Bytes init = plain_init();
    connect_to_proxy().write_all(init);
    // The first init must be accepted before its copy is sent, or the two sessions could race and
    // either might be the one refused.
    ASSERT_TRUE(proxy_->wait_for_stderr("] handshake ok: DC2 proto=0xEEEEEEEE"));
    auto replay = connect_to_proxy();
    replay.write_all(init);
    EXPECT_TRUE(proxy_->wait_for_stderr("] init replayed"));
    EXPECT_TRUE(proxy_->wait_for_stderr("] bad handshake (wrong secret or proto)"));
    // A false result means neither data nor a close came within 300 ms. A close would give an
    // empty chunk, which counts as true, so this also checks that the connection stays open.
    EXPECT_FALSE(replay.read_some(300ms)) << "a replay gets no answer";
    // The count is 1 because the first, accepted init does not add to it. The surrounding spaces
    // keep the match from accepting 10 or 11.
    EXPECT_NE(stop().find(" bad=1 "), std::string::npos);
}

TEST_F(ProxyIntake, NonTlsClientIsRedirectedToTheMaskingDomain) {
    start(FAKE_TLS);
    auto client = connect_to_proxy();
    // A TLS handshake record starts with byte 22 (0x16), so 0xEF already rules out a ClientHello.
    client.write_all(Bytes(64, 0xEF));
    const auto answer = read_until_close(client, 5s);
    ASSERT_TRUE(answer) << "the proxy did not close the connection";
    EXPECT_EQ(std::string(answer->begin(), answer->end()),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: https://localhost/\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(proxy_->wait_for_stderr("] non-TLS byte 0xEF -> HTTP redirect"));
}

TEST_F(ProxyIntake, RealTlsClientReachesTheMaskingSiteThroughTheProxy) {
    // Declared before the two child processes, so it is destroyed after them; both are given paths
    // to its files.
    const peers::TestCa ca;
    ChildProcess site(OPENSSL, {"s_server", "-quiet", "-accept", "127.0.0.1:443", "-cert",
                                ca.leaf_path().string(), "-key", ca.key_path().string()});
    // The child needs time to bind its port; a relay started earlier could be refused and fail the
    // test for the wrong reason.
    ASSERT_TRUE(wait_until_listening(MASKING_PORT)) << site.stderr_text();
    start(FAKE_TLS);

    // Its ClientHello carries no HMAC of our secret, so the proxy relays it unchanged.
    // Through env(1): an SSL_CERT_FILE already in our environment would win over an added one.
    ChildProcess client("/usr/bin/env",
                        {"SSL_CERT_FILE=" + ca.ca_path().string(), OPENSSL, "s_client", "-brief",
                         "-ign_eof", "-connect", "127.0.0.1:1443", "-servername", "localhost",
                         "-verify_hostname", "localhost", "-verify_return_error"});
    // The client checks both the chain and the host name against the test CA, so this line shows
    // that the site's own certificate came through the proxy.
    ASSERT_TRUE(client.wait_for_stderr("Verification: OK")) << client.stderr_text();
    EXPECT_TRUE(proxy_->wait_for_stderr("] Fake TLS verify failed (size="));
    EXPECT_TRUE(proxy_->wait_for_stderr("] masking -> localhost:443"));
    EXPECT_NE(stop().find(" masked=1 "), std::string::npos);
}

TEST_F(ProxyIntake, RefusingMaskingSiteClosesTheClient) {
    start(FAKE_TLS);
    auto client = connect_to_proxy();
    client.write_all(peers::make_client_hello(OTHER_SECRET, "localhost").record);
    EXPECT_EQ(read_until_close(client, 5s), Bytes());
    EXPECT_NE(line_with("] masking: cannot connect to localhost:443: ").find("connection refused"),
              std::string::npos);
    // A refused connection to the site does not count as masked, unlike the completed relay in the
    // test above, which gives 1.
    EXPECT_NE(stop().find(" masked=0 "), std::string::npos);
}

// The proxy closes clients whose last bytes it never read: they still get all
// it sent, then an orderly end, not a reset.
struct UnreadCase {
    std::string name;
    Bytes sent;
    std::string answer;
};
void PrintTo(const UnreadCase& c, std::ostream* out) {
    *out << c.name;
}

class UnreadBytes : public ProxyIntake, public testing::WithParamInterface<UnreadCase> {};

// Closing a TCP socket that still holds unread input commonly sends a reset, and a reset can
// destroy data the peer has not read yet. Each case leaves such input behind and checks both the
// answer and the way the connection ends.
TEST_P(UnreadBytes, DoNotTurnTheCloseIntoAReset) {
    start(FAKE_TLS);
    auto client = connect_to_proxy();
    client.write_all(GetParam().sent);
    const auto ending = client.read_to_end(5s);
    ASSERT_TRUE(ending) << "the proxy did not close the connection";
    EXPECT_EQ(std::string(ending->received.begin(), ending->received.end()), GetParam().answer);
    EXPECT_FALSE(ending->reset);
    // The proxy reads on until our end: what we still send brings no reset either.
    client.write_all(Bytes(100, 0x42));
    // Ends our sending side but keeps the receiving side open, so a reset provoked by the extra
    // bytes would show in the next read.
    client.shutdown_send();
    const auto last = client.read_to_end(5s);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->reset);
}

Bytes stranger_hello_and_more() {
    Bytes bytes = peers::make_client_hello(OTHER_SECRET, "localhost").record;
    // These 100 bytes lie beyond the end of the hello record, so reading just that record leaves
    // them unread.
    bytes.insert(bytes.end(), 100, 0x17);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Intake, UnreadBytes,
    testing::Values(UnreadCase{"Redirected", Bytes(64, 0xEF),
                               "HTTP/1.1 301 Moved Permanently\r\nLocation: https://localhost/\r\n"
                               "Content-Length: 0\r\nConnection: close\r\n\r\n"},
                    UnreadCase{"MaskingSiteRefused", stranger_hello_and_more(), ""}),
    [](const testing::TestParamInfo<UnreadCase>& info) { return info.param.name; });

TEST_F(ProxyIntake, BadInitInsideTlsIsDrainedThroughTheRecordLayer) {
    start(FAKE_TLS);
    auto client = connect_to_proxy();
    client.write_all(peers::make_client_hello(SECRET, "localhost").record);
    Bytes wire;
    // Takes whole records from the buffer first and reads the socket when none is left. Records
    // before the first application_data one are skipped; that one marks the flight as arrived, and
    // the init may follow.
    for (;;) {
        const auto record = peers::take_record(wire);
        if (record && record->type() == RecordType::application_data) break;
        if (record) continue;
        const auto chunk = client.read_some(5s);
        ASSERT_TRUE(chunk && !chunk->empty()) << "no ServerHello flight";
        wire.insert(wire.end(), chunk->begin(), chunk->end());
    }
    // The hello was valid, so the session is already inside the record layer when these 64 bytes
    // arrive in place of a proper init.
    client.write_all(peers::encode_record(RecordType::application_data, Bytes(64, 0x42)));
    ASSERT_TRUE(proxy_->wait_for_stderr("] bad handshake (wrong secret or proto)"));
    EXPECT_FALSE(client.read_some(300ms)) << "a bad client must get no answer";

    // Only the record layer reads an alert as the end of the client's stream.
    client.write_all(peers::encode_record(RecordType::alert, Bytes{0x01, 0x00}));
    // We have not shut down our sending side, so the close must be the proxy's reaction to the
    // alert.
    EXPECT_EQ(read_until_close(client, 3s), Bytes());
}

struct HeaderCase {
    std::string name;
    std::string header;
    std::string logged;  // the line the header gives
    std::string label;   // how the session's later lines start
};
void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

class ProxyHeader : public ProxyIntake, public testing::WithParamInterface<HeaderCase> {};

TEST_P(ProxyHeader, ComesBeforeThePlainInit) {
    start({"--proxy-protocol"});
    const HeaderCase& c = GetParam();
    auto client = connect_to_proxy();
    Bytes bytes = text_bytes(c.header);
    const Bytes init = plain_init();
    bytes.insert(bytes.end(), init.begin(), init.end());
    client.write_all(bytes);  // one write: the init arrives with the line

    // An empty result means the line was not found, hence the check that follows.
    const std::string handshake = line_with("handshake ok: DC2");
    ASSERT_NE(handshake, "");
    EXPECT_NE(handshake.find(c.label), std::string::npos) << handshake;
    EXPECT_TRUE(proxy_->wait_for_stderr(c.logged));
}

// Only the TCP4 header replaces the client's address in the label; the other two keep the socket's
// own 127.0.0.1. A first line that is no PROXY header is logged and dropped, and the init behind
// it is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Intake, ProxyHeader,
    testing::Values(
        HeaderCase{"Tcp4", "PROXY TCP4 1.2.3.4 5.6.7.8 1111 2222\r\n",
                   "[1.2.3.4:1111] PROXY protocol: PROXY TCP4 1.2.3.4 5.6.7.8 1111 2222",
                   "  [1.2.3.4:1111] "},
        HeaderCase{"Unknown", "PROXY UNKNOWN\r\n", "] PROXY protocol: PROXY UNKNOWN",
                   "  [127.0.0.1:"},
        HeaderCase{"NotAHeader", "GET / HTTP/1.1\r\n",
                   "] expected PROXY header, got: 'GET / HTTP/1.1'", "  [127.0.0.1:"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST_F(ProxyIntake, FirstByte22IsAPlainInitWhenFakeTlsIsOff) {
    start();
    // Each call builds a new init with different bytes, so the loop below draws until one happens
    // to start with 22, the byte that opens a TLS handshake record.
    Bytes init = plain_init();
    while (init[0] != 22) init = plain_init();
    connect_to_proxy().write_all(init);
    EXPECT_TRUE(proxy_->wait_for_stderr("] handshake ok: DC2 proto=0xEEEEEEEE"));
}

using EngineIntake = EngineTest;

// Beside the engine tests' gateway on 127.0.0.1.
constexpr const char* MASKING_SITE = "127.0.0.61";

// The real site behind the masking domain: reads what a prober sends until it
// finishes, then answers `answer_size` bytes and closes.
class MaskingSite {
public:
    // The handler captures this, so the object must stay where it was built for as long as it
    // accepts connections.
    explicit MaskingSite(std::size_t answer_size)
        : answer_(answer_size, 0x61),
          accepting_({asio::ip::make_address(MASKING_SITE), MASKING_PORT},
                     [this](asio::ip::tcp::socket socket) { return serve(std::move(socket)); }) {}

    // Returns a copy made under the lock, since a connection may be adding its bytes while the
    // test looks.
    std::vector<Bytes> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        // Errors come back as values instead of exceptions, so the end of the stream simply ends
        // the read loop.
        constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
        Bytes got;
        Bytes chunk(16384);
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple);
            if (ec) break;
            got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
        {
            // The bytes are stored before the answer goes out, so a test that has read the answer
            // to its end finds them in received(). The inner block releases the lock before the
            // coroutine can suspend in the write.
            std::lock_guard lock(mutex_);
            received_.push_back(got);
        }
        co_await asio::async_write(socket, asio::buffer(answer_), as_tuple);
    }

    // The write refers to these bytes without copying them, so they must outlive each connection.
    const Bytes answer_;
    mutable std::mutex mutex_;
    std::vector<Bytes> received_;
    peers::AcceptingServer accepting_;  // last: its connections use the members above
};

class Masking : public EngineIntake {
protected:
    // Settings are read from settings_ when the engine starts, so a test changes its limits and
    // timeouts before calling this.
    void start_masking() {
        settings_.config.fake_tls_domain = MASKING_SITE;
        start_engine();
    }
    // A connection whose ClientHello fails the check, so that it is masked.
    BlockingSocket prober() {
        auto socket = BlockingSocket::connect("127.0.0.1", ENGINE_PORT, 2s);
        socket.write_all(stranger_hello());
        return socket;
    }
    static Bytes stranger_hello() {
        // Built once and shared, so that a test can compare what the site received with exactly
        // what the prober sent.
        static const Bytes hello = peers::make_client_hello(OTHER_SECRET, "localhost").record;
        return hello;
    }
};

TEST_F(Masking, AHalfClosingProberGetsTheSitesWholeAnswer) {
    MaskingSite site(1 << 20);
    start_masking();
    auto socket = prober();
    // The site answers after it sees the end of its input, so the proxy must pass this half-close
    // on and keep the other direction open for the full 1,048,576 bytes.
    socket.shutdown_send();
    const auto ending = socket.read_to_end(10s);
    ASSERT_TRUE(ending) << log_->text();
    EXPECT_EQ(ending->received, Bytes(1 << 20, 0x61));
    EXPECT_FALSE(ending->reset);
    // One entry means one connection to the site, and it carried the hello unchanged, with nothing
    // added.
    EXPECT_EQ(site.received(), std::vector<Bytes>{stranger_hello()});
}

TEST_F(Masking, ASilentRelayEndsAfterTheIdleDeadline) {
    MaskingSite site(0);
    settings_.timeouts.masking_idle = 300ms;
    start_masking();
    // The prober does not finish sending, so the site keeps waiting to read and neither side says
    // anything; the idle deadline has to end the relay.
    auto socket = prober();
    EXPECT_TRUE(socket.read_to_end(10s));
    EXPECT_TRUE(log_->wait_for("] masking: idle; closing"));
}

TEST_F(Masking, OneRelayTooManyPushesTheOldestOut) {
    MaskingSite site(0);
    settings_.max_masking = 2;
    start_masking();
    std::vector<BlockingSocket> probers;
    for (std::size_t count = 1; count <= 3; ++count) {
        probers.push_back(prober());
        // Waiting for the count-th relay line before opening the next connection fixes their
        // order, which makes probers[0] the oldest.
        ASSERT_TRUE(log_->wait_for("] masking -> 127.0.0.61:443", count));
    }
    EXPECT_TRUE(probers[0].read_to_end(10s));
    EXPECT_TRUE(log_->wait_for("too many masking relays; closing the oldest"));
    // No data and no close within 200 ms: the two newer relays are still open, which is just the
    // limit of 2.
    for (std::size_t later = 1; later < probers.size(); ++later)
        EXPECT_FALSE(probers[later].read_some(200ms)) << "prober " << later;
}

TEST_F(EngineIntake, SilentClientIsDroppedAfterTheReadTimeout) {
    settings_.timeouts.handshake_read = 300ms;
    start_engine();
    auto client = BlockingSocket::connect("127.0.0.1", ENGINE_PORT, 2s);
    // The client sends nothing at all. The 10 s allowance is far above the 300 ms timeout, so a
    // slow machine does not fail the test, and the close must come without any bytes.
    EXPECT_EQ(read_until_close(client, 10s), Bytes());
    EXPECT_TRUE(log_->wait_for("] timeout during handshake"));
}

}  // namespace
}  // namespace quillmoor::test
