// The tray's log file: its line format, its threshold, and a secret that never
// reaches it, whichever secret the engine runs with.
#include "app_paths.hpp"
#include "log_capture.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"
#include "proxy_control.hpp"
#include "source_texts.hpp"
#include "startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillmoor::test {
namespace {

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// The application folder of this process's start-up.
AppPaths startup_paths() {
    // The process id keeps test processes that run side by side in separate folders.
    return {std::filesystem::temp_directory_path() /
            ("quillmoor-tray-log-" + std::to_string(::getpid())) / "Quillmoor"};
}

// Reads the file afresh at each call, so the tests need a line to be on disk when the logging call
// returns.
std::string log_text() {
    std::ifstream file(startup_paths().log_file());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream text(log_text());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

const std::string STARTUP_SECRET = "00112233445566778899aabbccddeeff";

// The start-up step runs once per process, as in the tray, over a log left
// by an earlier run.
class TrayLog : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static local runs its initializer once, even if GoogleTest sets the suite up again
        // in the same process, for example when repeating tests.
        static const bool ready = [] {
            const AppPaths paths = startup_paths();
            // Removes what an earlier process with the same id may have left, before the folders
            // are made again.
            std::filesystem::remove_all(paths.dir.parent_path());
            paths.ensure_dirs();
            std::ofstream(paths.log_file()) << "a line of the previous run\n";
            TraySettings cfg = default_config();
            cfg.secret = STARTUP_SECRET;
            bootstrap(paths, cfg);
            return true;
        }();
        (void)ready;
    }
};

TEST_F(TrayLog, StartsWithTheThreeStartUpLinesAndNothingOlder) {
    const auto lines = log_lines();
    // Fatal on purpose: the checks below index the first three lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("  INFO   quillmoor-tray  Quillmoor версия 1.0.0 starting"));
    EXPECT_THAT(lines[1], HasSubstr("  INFO   quillmoor-tray  Config: {\"port\":1443"));
    EXPECT_THAT(lines[1], HasSubstr("\"secret\":\"********\""));
    EXPECT_THAT(lines[2], HasSubstr("  INFO   quillmoor-tray  Log file: " +
                                    startup_paths().log_file().string()));
    EXPECT_THAT(log_text(), Not(HasSubstr("previous run")));
    EXPECT_THAT(log_text(), Not(HasSubstr(STARTUP_SECRET)));
}

TEST_F(TrayLog, LinesReadDateTimeLevelLoggerAndMessage) {
    get_logger(TRAY_LOGGER).info("format check one");
    get_logger(ENGINE_LOGGER).warn("format check two");
    const auto lines = log_lines();
    // INFO is followed by three blanks and WARNING by two, which fits a level padded to five
    // characters and then a gap of two.
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    EXPECT_THAT(lines, testing::Contains(
                           MatchesRegex(stamp + "  INFO   quillmoor-tray  format check one")));
    EXPECT_THAT(lines, testing::Contains(
                           MatchesRegex(stamp + "  WARNING  tg-mtproto-proxy  format check two")));
}

TEST_F(TrayLog, DebugLinesStayOutUnlessVerbose) {
    get_logger(TRAY_LOGGER).debug("a debug line of the tray");
    get_logger(ENGINE_LOGGER).debug("a debug line of the engine");
    EXPECT_THAT(log_text(), Not(HasSubstr("a debug line")));
}

// The secrets here differ from STARTUP_SECRET, so masking must follow the secret of the current
// start and not just the one known at start-up.
TEST_F(TrayLog, NeverHoldsTheSecretOfAnyEngineStart) {
    const std::vector<std::string> secrets = {"0123456789abcdef0123456789abcdef",
                                              "fedcba9876543210fedcba9876543210"};
    auto capture = LogCapture::attach();
    const SourceTexts texts;
    ProxyControl control(texts, {});
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        TraySettings cfg = default_config();
        cfg.secret = secrets[i];
        cfg.pool_size = 0;
        cfg.cfproxy = false;
        control.start(cfg, {});
        // The capture sees the secret unmasked. Waiting for it proves that the engine did log the
        // line, so its absence from the file comes from masking and not from a line never written.
        // It has to be seen before stop() as well.
        ASSERT_TRUE(capture->wait_for("Secret:        " + secrets[i])) << capture->text();
        control.stop();
    }
    capture->detach();
    const std::string text = log_text();
    for (const auto& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret)));
    // The line itself must still be in the file, with eight asterisks in place of the secret.
    EXPECT_THAT(text, ContainsRegex("tg-mtproto-proxy    Secret:        \\*{8}"));
}

}  // namespace
}  // namespace quillmoor::test
