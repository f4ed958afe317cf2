/*
 * Exercises the per-folder lock file that admits one instance at a time. The fixture points the
 * lock at a fresh temporary folder and at an in-memory process table, so a test decides which
 * process ids exist, when they started and what they are called. Acquiring yields either a lock
 * object, whose lifetime is that of its file, or an empty optional. The closing race test leaves
 * the fake table aside and lets two real child processes compete.
 */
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

// The fractions .25 and .5 are exact in binary, so the JSON text compared below has no rounding
// tail.
constexpr double OWN_START = 1712345678.25;
constexpr pid_t OTHER = 4242;
constexpr double OTHER_START = 1712340000.5;

class FakeProcessTable final : public ProcessTable {
public:
    // An id that is not in the map means no such process runs; tests erase entries to let a
    // process "exit".
    std::optional<ProcessInfo> find(pid_t pid) const override {
        const auto found = processes.find(pid);
        if (found == processes.end()) return std::nullopt;
        return found->second;
    }
    // Seeded with this process's real id because acquire names its file after it; the start time
    // here is what ends up in that file.
    std::map<pid_t, ProcessInfo> processes = {{::getpid(), {OWN_START, "quillmoor"}}};
};

fs::path lock_in(const AppPaths& paths) {
    return paths.dir / (std::to_string(::getpid()) + ".lock");
}

class LockTest : public testing::Test {
protected:
    // Repeated calls share folder and table, so a second call acts as another start while the
    // first lock is alive.
    std::optional<InstanceLock> acquire(bool packaged = true) {
        return InstanceLock::acquire(paths_, table_, packaged);
    }
    fs::path own_lock() const { return lock_in(paths_); }

    // paths_ is built from dir_ and must be declared after it. Locks are locals of the test
    // bodies, so they are gone before the folder is.
    TempDir dir_;
    const AppPaths paths_{dir_ / "Quillmoor"};
    FakeProcessTable table_;
};

TEST_F(LockTest, TakenInAnEmptyFolder) {
    const auto lock = acquire();
    ASSERT_TRUE(lock);
    EXPECT_EQ(read_file(own_lock()), R"({"create_time": 1712345678.25})");
    EXPECT_EQ(lock->path(), own_lock());
}

TEST_F(LockTest, OwnStartTimeUnknownGivesAnEmptyFile) {
    // This drops the entry for the test's own process too, leaving no start time to record; the
    // lock is granted all the same.
    table_.processes.clear();
    const auto lock = acquire();
    EXPECT_TRUE(lock);
    EXPECT_TRUE(fs::exists(own_lock()));
    EXPECT_EQ(read_file(own_lock()), "");
}

TEST_F(LockTest, HeldUntilDestroyed) {
    auto lock = acquire();
    ASSERT_TRUE(lock);
    EXPECT_FALSE(acquire()) << "this process's own live lock counts";
    lock.reset();
    EXPECT_FALSE(fs::exists(own_lock()));
    // The returned temporary dies at the end of the statement and gives up the lock again.
    EXPECT_TRUE(acquire());
}

TEST_F(LockTest, FileDeletedOnceByTheLockItWasMovedInto) {
    auto first = acquire();
    ASSERT_TRUE(first);
    {
        // The optional still has a value afterwards, but the lock inside it has an empty path and
        // owns nothing.
        const InstanceLock moved = std::move(*first);
        EXPECT_EQ(moved.path(), own_lock());
        EXPECT_TRUE(first->path().empty());
    }
    EXPECT_FALSE(fs::exists(own_lock()));
    // Bait: if the moved-from lock still believed it owned this path, the reset below would delete
    // the file.
    write_file(own_lock(), "");
    first.reset();
    EXPECT_TRUE(fs::exists(own_lock())) << "the lock moved from deletes nothing";
}

TEST_F(LockTest, AssignedLockDeletesTheFileItHeldBefore) {
    const AppPaths other_folder{dir_ / "Other"};
    auto lock = acquire();
    // A second folder is needed because in the same one this process's own live lock would cause a
    // refusal.
    auto other = InstanceLock::acquire(other_folder, table_, true);
    ASSERT_TRUE(lock && other);
    *lock = std::move(*other);
    EXPECT_FALSE(fs::exists(own_lock()));
    EXPECT_EQ(lock->path(), lock_in(other_folder));
    // Destroys the moved-from lock, which must leave the file that now belongs to the assigned
    // one.
    other.reset();
    EXPECT_TRUE(fs::exists(lock_in(other_folder)));
    lock.reset();
    EXPECT_FALSE(fs::exists(lock_in(other_folder)));
}

// One lock file lying in the folder before acquire runs. When held is true it must block the new
// lock; otherwise it is stale and must be replaced.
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
    // The start times show a tolerance in both directions: 0.5 s off still matches, 1.5 s off does
    // not. Empty, blank or unparsable content leaves a live process with a fitting name in
    // possession, and a numeric string is read as a number while "soon" is not.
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
        fs::create_directories(paths_.dir);
        write_file(paths_.dir / c.file, c.content);
        // Erasing comes first because emplace leaves an existing key alone; the previous row's
        // process would otherwise stay.
        table_.processes.erase(OTHER);
        if (c.process) table_.processes.emplace(OTHER, *c.process);

        auto lock = acquire(c.packaged);
        EXPECT_EQ(lock.has_value(), !c.held);
        // The two files exclude each other: a stale one is deleted and the own one written, a held
        // one stays and no own one is left.
        EXPECT_EQ(fs::exists(paths_.dir / c.file), c.held);
        EXPECT_EQ(fs::exists(own_lock()), !c.held);
        lock.reset();
        fs::remove_all(paths_.dir);
    }
}

TEST_F(LockTest, SameProcessReadsTheStartTime) {
    const ProcessInfo live{100.0, "quillmoor"};
    EXPECT_TRUE(same_process(nlohmann::json::object(), live, true));
    EXPECT_TRUE(same_process({{"create_time", 0}}, live, true)) << "no start time recorded";
    // The limit is inclusive: 101.0 lies exactly 1.0 s from 100.0 and passes, 101.01 does not. A
    // recorded 0 counts as absent, whereas an explicit null is a mismatch.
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
        // Written only after both racers report that they are ready, so neither gets a head start
        // from process creation.
        write_file(go, "");
        ASSERT_TRUE(first.wait_for_stderr(";"));
        ASSERT_TRUE(second.wait_for_stderr(";"));

        const auto won = [](const test::ChildProcess& racer) {
            return racer.stderr_text().find("result: won") != std::string::npos;
        };
        // Inequality rejects two winners as well as two losers.
        EXPECT_NE(won(first), won(second)) << first.stderr_text() << second.stderr_text();
        // The winner sits in pause() until a signal ends it, while the loser returns by itself;
        // signalling both saves telling them apart.
        first.signal(SIGTERM);
        second.signal(SIGTERM);
        first.wait_exit();
        second.wait_exit();
    }
}

}  // namespace
}  // namespace quillmoor
