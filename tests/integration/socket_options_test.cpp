// The options every engine socket carries, read back from the kernel, and the
// check that keeps a dead pooled connection from being handed out, against real
// loopback connections.
#include "socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

namespace quillmoor {
namespace {

using asio::ip::tcp;

int tcp_option(tcp::socket& socket, int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
}

// A connected pair on loopback: `near` is ours, `far` the peer's.
struct ConnectedPair {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    tcp::socket near{io};
    tcp::socket far{io};

    ConnectedPair() {
        near.connect(acceptor.local_endpoint());
        acceptor.accept(far);
    }
};

struct KeepaliveCase {
    const char* name;
    Keepalive keepalive;
    int idle, interval, probes, user_timeout_ms;
};

void PrintTo(const KeepaliveCase& c, std::ostream* out) {
    *out << c.name;
}

class KeepaliveOptions : public testing::TestWithParam<KeepaliveCase> {};

TEST_P(KeepaliveOptions, ReachTheKernel) {
    const KeepaliveCase& c = GetParam();
    ConnectedPair pair;
    set_sock_opts(pair.near, {64 * 1024, c.keepalive});
    EXPECT_EQ(tcp_option(pair.near, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(tcp_option(pair.near, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(tcp_option(pair.near, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(tcp_option(pair.near, IPPROTO_TCP, TCP_KEEPCNT), c.probes);
    EXPECT_EQ(tcp_option(pair.near, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
    EXPECT_EQ(tcp_option(pair.near, IPPROTO_TCP, TCP_NODELAY), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, KeepaliveOptions,
    testing::Values(
        KeepaliveCase{"Default", Keepalive{}, 60, 20, 3, 120000},
        KeepaliveCase{"WithinTwoMinutes", Keepalive::within(Seconds(120)), 60, 20, 3, 120000},
        // The kernel counts whole seconds: a short bound still probes at least once a second.
        KeepaliveCase{"WithinThreeSeconds", Keepalive::within(Seconds(3)), 2, 1, 3, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

struct PeerCase {
    const char* name;
    std::function<void(ConnectedPair&)> peer_does;
    bool gone;
};

void PrintTo(const PeerCase& c, std::ostream* out) {
    *out << c.name;
}

class PeerGone : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerGone, IsToldWithoutReading) {
    ConnectedPair pair;
    GetParam().peer_does(pair);
    EXPECT_EQ(peer_gone(pair.near), GetParam().gone);
}

void send_bytes(ConnectedPair& pair) {
    asio::write(pair.far, asio::buffer("hello", 5));
}

void reset(ConnectedPair& pair) {
    pair.far.set_option(asio::socket_base::linger(true, 0));
    pair.far.close();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerGone,
    testing::Values(PeerCase{"Silent", [](ConnectedPair&) {}, false},
                    PeerCase{"SentBytes", send_bytes, false},
                    PeerCase{"Closed", [](ConnectedPair& p) { p.far.close(); }, true},
                    // A gateway's last words (a close frame, an alert) do not hide its end.
                    PeerCase{"SentBytesThenClosed",
                             [](ConnectedPair& p) {
                                 send_bytes(p);
                                 p.far.close();
                             },
                             true},
                    PeerCase{"Reset", reset, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerGoneOfClosedSocket, IsGone) {
    asio::io_context io;
    tcp::socket socket(io);
    EXPECT_TRUE(peer_gone(socket));
}

}  // namespace
}  // namespace quillmoor
