/*
 * Checks the rotating log file sink and the level column of the formatter. The LogFileTest cases
 * build a handler on a path inside a directory of their own, push lines through it with write(),
 * then look at the files left on disk while the sink is still open. Passing a size of 0 gives the
 * smallest limit, 32768 bytes, so a rotation takes only a few short writes. LogFormat needs no
 * directory, since it writes to a string stream.
 */
#include "log_file.hpp"
#include "logging.hpp"

#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <limits>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quillmoor {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time apart. An earlier run can
        // have left the same name behind, hence the remove before the create.
        dir_ = fs::temp_directory_path() /
               ("quillmoor-log-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& suffix = "") const { return dir_ / ("proxy.log" + suffix); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes `message` through `sink` with a bare "%v" format (line end added).
    static void write(const std::shared_ptr<spdlog::sinks::sink>& sink,
                      const std::string& message) {
        // A new logger lets info through and does not flush by itself, so tests that read the file
        // right after a write rely on the sink putting each line there.
        spdlog::logger logger("t", sink);
        logger.info(message);
    }

    fs::path dir_;
};

TEST_F(LogFileTest, LimitsHaveFloors) {
    // A megabyte is 1048576 bytes, so 2.5 gives 2621440. 0.01 would give about 10485, which is
    // below the floor and becomes 32768, as do zero and negative sizes.
    const std::pair<double, std::uint64_t> sizes[] = {
        {5, 5242880}, {2.5, 2621440}, {0, 32768}, {-1, 32768}, {0.01, 32768}};
    for (const auto& [mb, bytes] : sizes)
        EXPECT_EQ(build_log_handler(path(), mb)->max_bytes(), bytes) << mb;
    for (const auto& [asked, kept] : {std::pair{0, 1}, {-3, 1}, {3, 3}})
        EXPECT_EQ(build_log_handler(path(), 5, asked)->backups(), kept);
}

TEST_F(LogFileTest, LimitsHaveCeilingsInsteadOfOverflowing) {
    // 1024 * 1024 MB is 2^20 times 2^20 bytes, or 2^40, and is the last size taken. NaN has its
    // place in the list below because every ordered comparison with it is false, so a plain "too
    // big" test would let it pass.
    EXPECT_EQ(build_log_handler(path(), 1024 * 1024)->max_bytes(), 1ull << 40);
    for (const double mb : {1024.0 * 1024 + 1, 1e300, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(build_log_handler(path(), mb), std::out_of_range) << mb;
    EXPECT_EQ(build_log_handler(path(), 5, 1000)->backups(), 1000);
    EXPECT_THROW(build_log_handler(path(), 5, 1001), std::out_of_range);
}

TEST_F(LogFileTest, RotatesWhenSizePlusLineReachesTheLimit) {
    // The file exists before the sink opens it, so its 32700 bytes have to count towards the
    // limit.
    std::ofstream(path()) << std::string(32700, 'x');
    auto sink = build_log_handler(path(), 0);
    sink->set_pattern("%v");
    write(sink, std::string(66, 'a'));  // 67 bytes with the line end: 32767, still below
    EXPECT_FALSE(fs::exists(path(".1")));
    EXPECT_EQ(fs::file_size(path()), 32767u);

    write(sink, "b");  // 2 bytes: reaches the limit, so the file rotates first
    EXPECT_EQ(fs::file_size(path(".1")), 32767u);
    EXPECT_EQ(read(path()), "b\n");
}

// 32700 + 68 is exactly 32768: meeting the limit is enough to rotate, and the line goes whole into
// the new file.
TEST_F(LogFileTest, A68ByteLineRotatesA32700ByteFileFirst) {
    std::ofstream(path()) << std::string(32700, 'x');
    auto sink = build_log_handler(path(), 0);
    sink->set_pattern("%v");
    const std::string line(67, 'a');
    write(sink, line);
    EXPECT_EQ(fs::file_size(path(".1")), 32700u);
    EXPECT_EQ(read(path()), line + '\n');
}

TEST_F(LogFileTest, OldestBackupDropsOut) {
    auto sink = build_log_handler(path(), 0, 2);
    sink->set_pattern("%v");
    const std::string line(20000, 'z');
    // Each line takes 20002 bytes, so two never fit under 32768 and every write after the first
    // rotates. The fourth write moves 3 to .1 and 2 to .2, and 1 is dropped.
    for (char tag : {'1', '2', '3', '4'}) write(sink, line + tag);
    EXPECT_EQ(read(path()).back(), '\n');
    EXPECT_EQ(read(path()), line + "4\n");
    EXPECT_EQ(read(path(".1")), line + "3\n");
    EXPECT_EQ(read(path(".2")), line + "2\n");
    EXPECT_FALSE(fs::exists(path(".3")));
}

TEST_F(LogFileTest, UnopenablePathFails) {
    // The handler does not create the parent directory.
    EXPECT_THROW(build_log_handler(dir_ / "missing" / "proxy.log"), std::system_error);
}

TEST_F(LogFileTest, MaskedWriterNeverHoldsTheSecret) {
    const std::string secret = "0123456789abcdef0123456789abcdef";
    auto sink = mask_secret(build_log_handler(path()), secret);
    sink->set_pattern("%v");
    write(sink, "  Secret:        " + secret);
    write(sink, "    tg://proxy?server=h&port=1&secret=dd" + secret);
    const std::string text = read(path());
    EXPECT_EQ(text.find(secret), std::string::npos);
    // The "dd" before the secret must survive, so only the secret itself is replaced.
    std::string masked_link = "secret=dd";
    masked_link += SECRET_MASK;
    EXPECT_NE(text.find(masked_link), std::string::npos);
}

TEST(LogFormat, LevelColumnIsPaddedToFive) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(make_formatter("%*|%v"));
    spdlog::logger logger("fmt", sink);
    // The default level is info, which would drop the debug line. WARNING is longer than five and
    // has to come out uncut.
    logger.set_level(spdlog::level::debug);
    logger.info("i");
    logger.warn("w");
    logger.debug("d");
    logger.error("e");
    EXPECT_EQ(out.str(), "INFO |i\nWARNING|w\nDEBUG|d\nERROR|e\n");
}

}  // namespace
}  // namespace quillmoor
