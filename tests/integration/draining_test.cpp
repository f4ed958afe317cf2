// Clients that fail authentication: never answered, but closed after the drain
// deadline, and never so many at once that real clients are turned away.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace quillmoor::test {
namespace {

// Connects clients whose secret differs from ENGINE_SECRET and follows them through the log, their
// sockets and the connection counters; a last test reads the process's descriptor limit. Settings
// must be changed before start_engine, which hands them to the engine, and counters are read after
// stop_engine has joined its thread.
const peers::Bytes WRONG_SECRET(16, 0x5a);

class Draining : public EngineTest {
protected:
    peers::TestClient stranger() {
        return peers::TestClient::connect_dd(ENGINE_PORT, WRONG_SECRET,
                                             peers::Transport::intermediate, 2);
    }
};

TEST_F(Draining, AStrangerIsClosedUnansweredAfterTheDeadline) {
    settings_.timeouts.drain = 300ms;
    start_engine();
    auto client = stranger();
    ASSERT_TRUE(log_->wait_for("] bad handshake (wrong secret or proto)"));
    EXPECT_TRUE(client.wait_closed(10s));
    EXPECT_FALSE(client.recv_packet(0ms)) << "a stranger must get no answer";
    EXPECT_TRUE(log_->wait_for("] drain deadline passed; closing"));
    stop_engine();
    EXPECT_EQ(delta(&Stats::connections_bad), 1);
    EXPECT_EQ(delta(&Stats::connections_active), 0);
}

TEST_F(Draining, OneStrangerTooManyPushesTheOldestOutAndRealClientsStillGetIn) {
    settings_.max_draining = 2;
    start_engine();
    auto first = stranger();
    // Waiting for the first, second and third line in turn fixes the order of arrival, and so
    // which client is the oldest.
    ASSERT_TRUE(log_->wait_for("] bad handshake (wrong secret or proto)", 1));
    auto second = stranger();
    ASSERT_TRUE(log_->wait_for("] bad handshake (wrong secret or proto)", 2));
    auto third = stranger();
    ASSERT_TRUE(log_->wait_for("] bad handshake (wrong secret or proto)", 3));
    EXPECT_TRUE(first.wait_closed(10s));
    EXPECT_TRUE(log_->wait_for("too many clients with a wrong secret; closing the oldest"));
    // Two strangers fit the limit of 2, so only the first had to go.
    EXPECT_FALSE(second.wait_closed(200ms));
    EXPECT_FALSE(third.wait_closed(200ms));
    // A real client gets through while both places are still taken.
    carried_session(2);
    stop_engine();
    EXPECT_EQ(delta(&Stats::connections_bad), 3);
    EXPECT_EQ(delta(&Stats::connections_active), 0);
}

TEST_F(Draining, TheDescriptorLimitIsRaisedToTheHardLimitAtStart) {
    start_engine();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_TRUE(log_->wait_for("descriptor limit " + std::to_string(limit.rlim_cur)));
}

}  // namespace
}  // namespace quillmoor::test
