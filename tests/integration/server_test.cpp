// The running proxy with clients: authentication, shutdown, the listener
// watchdog and the log file.
#include "listener_killer.hpp"
#include "proxy_fixture.hpp"
#include "test_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillmoor::test {
namespace {

using peers::TestClient;
using peers::Transport;

using RunningProxy = ProxyTest;

// Each wait names a different DC and protocol tag, so it can be met only by the client connected
// just before it, and the next one connects after that handshake is logged. The final statistics
// then have to show all three clients counted and none still active.
TEST_F(RunningProxy, AuthenticatesClientsOfEveryTransport) {
    start();
    TestClient::connect_dd(PORT, SECRET, Transport::padded_intermediate, 2);
    ASSERT_TRUE(proxy_->wait_for_stderr("handshake ok: DC2 proto=0xDDDDDDDD"));
    // The sign of the DC number marks media: -4 has to be logged as "DC4 media", while 203 below
    // stays a plain DC203.
    TestClient::connect_dd(PORT, SECRET, Transport::abridged, -4);
    ASSERT_TRUE(proxy_->wait_for_stderr("handshake ok: DC4 media proto=0xEFEFEFEF"));
    TestClient::connect_dd(PORT, SECRET, Transport::intermediate, 203);
    ASSERT_TRUE(proxy_->wait_for_stderr("handshake ok: DC203 proto=0xEEEEEEEE"));
    EXPECT_NE(stop().find("total=3 active=0 "), std::string::npos);
}

TEST_F(RunningProxy, WrongSecretIsCountedAndHeldOpenUntilShutdown) {
    start();
    auto client = TestClient::connect_dd(PORT, OTHER_SECRET, Transport::padded_intermediate, 2);
    ASSERT_TRUE(proxy_->wait_for_stderr("] bad handshake (wrong secret or proto)"));
    // Here the wait is meant to run out: the proxy has logged the bad handshake but must not close
    // the connection. Only after stop() does the last check expect it closed.
    EXPECT_FALSE(client.wait_closed(std::chrono::milliseconds(1500)));
    const std::string final_stats = stop();
    EXPECT_NE(final_stats.find("total=1 active=0 ws=0 tcp_fb=0 cf=0 front=0 bad=1 "),
              std::string::npos)
        << final_stats;
    EXPECT_TRUE(proxy_->stderr_text().find("] cancelled") != std::string::npos);
    EXPECT_TRUE(client.wait_closed(std::chrono::milliseconds(2000)));
}

TEST_F(RunningProxy, InterruptEndsWithFinalStatsAndStatusZero) {
    start();
    EXPECT_THAT(
        stop(),
        testing::EndsWith(
            "INFO   Shutting down. Final stats: total=0 active=0 ws=0 tcp_fb=0 cf=0 front=0 bad=0 "
            "masked=0 err=0 pool=n/a cf_pool=n/a up=0.0B down=0.0B"));
}

TEST_F(RunningProxy, WatchdogRestoresADeadListener) {
    start();
    ASSERT_TRUE(shut_down_listener(proxy_->pid(), PORT));
    ASSERT_TRUE(proxy_->wait_for_stderr("WARNING  Listening socket died, restarting server"));
    ASSERT_TRUE(proxy_->wait_for_stderr("WARNING  Server restored, listening on 127.0.0.1:1443"));
    // No client connected earlier in this test, so this handshake line proves that the restored
    // listener accepts and serves connections, not just that the restart was logged.
    TestClient::connect_dd(PORT, SECRET, Transport::intermediate, 2);
    EXPECT_TRUE(proxy_->wait_for_stderr("handshake ok: DC2 proto=0xEEEEEEEE"));
}

TEST_F(RunningProxy, LogFileRotatesAtItsLimitAndNeverHoldsTheSecret) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmoor-cli-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto log = dir / "proxy.log";
    // Even with both limits given as 0, the checks below expect files under 32 KiB and one backup.
    // About 600 * 70 = 42000 bytes are more than one such file holds and less than two, so one
    // rotation is enough.
    start({"--log-file", log.string(), "--log-max-mb", "0", "--log-backups", "0"});
    // Each refused client writes a line of about 70 bytes; 600 overflow 32 KiB.
    for (int i = 0; i < 600; ++i)
        peers::BlockingSocket::connect("127.0.0.1", PORT, std::chrono::milliseconds(2000))
            .write_all(peers::Bytes(64, 0x42));
    // All refusals must be logged before stop(), or the shutdown could come before the log has
    // outgrown its limit.
    ASSERT_TRUE(proxy_->wait_for_stderr_count("bad handshake", 600));
    stop();

    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    ASSERT_TRUE(std::filesystem::exists(dir / "proxy.log.1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "proxy.log.2"));
    EXPECT_LT(std::filesystem::file_size(log), 32768u);
    EXPECT_LT(std::filesystem::file_size(dir / "proxy.log.1"), 32768u);
    // The backup holds the older lines, so it goes first.
    const std::string all = read(dir / "proxy.log.1") + read(log);
    EXPECT_EQ(all.find(SECRET_HEX), std::string::npos);
    EXPECT_NE(all.find("Shutting down. Final stats: "), std::string::npos);
    // The secret does appear on stderr, in the same spelling, which gives its absence from the
    // files a meaning.
    EXPECT_NE(proxy_->stderr_text().find("  Secret:        " + SECRET_HEX), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmoor::test
