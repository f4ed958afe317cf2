#include "instance_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "process.hpp"
#include "tray_fixture.hpp"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using namespace std::chrono_literals;

constexpr double OWN_START = 1712345678.25;
constexpr pid_t OTHER = 4242;
constexpr double OTHER_START = 1712340000.5;

class FakeProcessTable final : public ProcessTable {
public:
    std::optional<ProcessInfo> find(pid_t pid) const override {
        const auto found = processes.find(pid);
        if (found == processes.end()) return std::nullopt;
        return found->second;
    }
    std::map<pid_t, ProcessInfo> processes = {{::getpid(), {OWN_START, "quillmoor"}}};
};

class LockTest : public testing::Test {
protected:
    void SetUp() override { set_app_dir(dir_ / "Quillmoor"); }
    void TearDown() override { release_lock(); }

    fs::path own_lock() const { return app_dir() / (std::to_string(::getpid()) + ".lock"); }
    fs::path other_lock() const { return app_dir() / (std::to_string(OTHER) + ".lock"); }

    TempDir dir_;
    FakeProcessTable table_;
};

TEST_F(LockTest, TakenInAnEmptyFolder) {
    EXPECT_TRUE(acquire_lock(table_, true));
    EXPECT_EQ(read_file(own_lock()), R"({"create_time": 1712345678.25})");
    EXPECT_EQ(lock_file_path(), own_lock());
}

TEST_F(LockTest, OwnStartTimeUnknownGivesAnEmptyFile) {
    table_.processes.clear();
    EXPECT_TRUE(acquire_lock(table_, true));
    EXPECT_TRUE(fs::exists(own_lock()));
    EXPECT_EQ(read_file(own_lock()), "");
}

TEST_F(LockTest, ReleaseDeletesTheFileOnce) {
    ASSERT_TRUE(acquire_lock(table_, true));
    release_lock();
    EXPECT_FALSE(fs::exists(own_lock()));
    EXPECT_EQ(lock_file_path(), std::nullopt);
    write_file(own_lock(), "");
    release_lock();
    EXPECT_TRUE(fs::exists(own_lock())) << "a second release does nothing";
}

struct ExistingLock {
    std::string name;
    std::string file;
    std::string content;
    std::optional<ProcessInfo> process;  // what the table holds for OTHER
    bool packaged;
    bool held;
};

std::string created_at(double seconds) {
    return R"({"create_time": )" + nlohmann::json(seconds).dump() + "}";
}

TEST_F(LockTest, ExistingLockFiles) {
    const std::string other = std::to_string(OTHER) + ".lock";
    const ProcessInfo instance{OTHER_START, "Quillmoor"};
    const ExistingLock cases[] = {
        {"not a process id", "abc.lock", "", instance, true, false},
        {"process gone", other, created_at(OTHER_START), std::nullopt, true, false},
        {"id reused by a shell", other, created_at(OTHER_START), ProcessInfo{OTHER_START, "bash"},
         true, false},
        {"start time 1.5 s later", other, created_at(OTHER_START + 1.5), instance, true, false},
        {"start time 1.5 s earlier", other, created_at(OTHER_START - 1.5), instance, true, false},
        {"start time 0.5 s off", other, created_at(OTHER_START + 0.5), instance, true, true},
        {"name in other case", other, created_at(OTHER_START),
         ProcessInfo{OTHER_START, "QUILLMOOR-tray"}, true, true},
        {"empty file", other, "", instance, true, true},
        {"blank file", other, " \n", instance, true, true},
        {"unreadable content", other, "{not json", instance, true, true},
        {"start time as text", other, R"({"create_time": "1712340000.5"})", instance, true, true},
        {"start time no number", other, R"({"create_time": "soon"})", instance, true, false},
        {"metadata no map", other, "[1712340000.5]", instance, true, false},
        {"development build", other, created_at(OTHER_START), instance, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(app_dir());
        write_file(app_dir() / c.file, c.content);
        table_.processes.erase(OTHER);
        if (c.process) table_.processes.emplace(OTHER, *c.process);

        EXPECT_EQ(acquire_lock(table_, c.packaged), !c.held);
        EXPECT_EQ(fs::exists(app_dir() / c.file), c.held);
        EXPECT_EQ(fs::exists(own_lock()), !c.held);
        release_lock();
        fs::remove_all(app_dir());
    }
}

TEST_F(LockTest, SameProcessReadsTheStartTime) {
    const ProcessInfo live{100.0, "quillmoor"};
    EXPECT_TRUE(same_process(nlohmann::json::object(), live, true));
    EXPECT_TRUE(same_process({{"create_time", 0}}, live, true)) << "no start time recorded";
    EXPECT_TRUE(same_process({{"create_time", 101.0}}, live, true));
    EXPECT_FALSE(same_process({{"create_time", 101.01}}, live, true));
    EXPECT_FALSE(same_process({{"create_time", nullptr}}, live, true));
    EXPECT_FALSE(same_process("100.0", live, true));
    EXPECT_FALSE(same_process({{"create_time", 100.0}}, live, false));
}

// Two real processes start at the same instant over one folder; exactly one may win.
TEST(LockRaceTest, ExactlyOneOfTwoSimultaneousStartsWins) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const TempDir dir;
        const std::string go = (dir / "go").string();
        const std::vector<std::string> args = {(dir / "Quillmoor").string(), go};
        test::ChildProcess first(LOCK_RACER, args);
        test::ChildProcess second(LOCK_RACER, args);
        ASSERT_TRUE(first.wait_for_stderr("ready"));
        ASSERT_TRUE(second.wait_for_stderr("ready"));
        write_file(go, "");
        ASSERT_TRUE(first.wait_for_stderr(";"));
        ASSERT_TRUE(second.wait_for_stderr(";"));

        const auto won = [](const test::ChildProcess& racer) {
            return racer.stderr_text().find("result: won") != std::string::npos;
        };
        EXPECT_NE(won(first), won(second)) << first.stderr_text() << second.stderr_text();
        first.signal(SIGTERM);
        second.signal(SIGTERM);
        first.wait_exit();
        second.wait_exit();
    }
}

}  // namespace
}  // namespace quillmoor
