/*
 * Starts real shell programs and checks what they inherit, how their end is reported and which
 * desktop entry handles a link scheme. The launched programs are not children the test can wait
 * for, so they report through files in a temporary folder, and the test polls these with
 * eventually. launch_program returns once the program has started, while launch_and_watch stays
 * until the program ends, the watch time is over or a stop is requested. The scheme tests redirect
 * the XDG folders so that the user's own associations play no part.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <system_error>

#include <gtest/gtest.h>

#include "desktop_open.hpp"
#include "eventually.hpp"
#include "tray_fixture.hpp"

namespace quillmoor::test {
namespace {

TEST(LaunchProgram, ChildRunsInItsOwnSessionAdoptedAwayWithNothingOnItsInput) {
    TempDir dir;
    const auto out = dir / "out";
    // Fields 4 and 6 of the shell's stat line are its parent and its session. readlink inherits
    // the shell's input, so its own descriptor 0 names the same file. The words after the script
    // become $0, $1 and $2.
    launch_program(
        "sh",
        {"-c", "echo \"$(cut -d' ' -f4,6 /proc/$$/stat) $(readlink /proc/self/fd/0) $1\" > \"$2\"",
         "sh", "the argument", out.string()});
    // The shell creates the file before echo fills it, so the newline, not the file's existence,
    // tells that the line is complete.
    ASSERT_TRUE(eventually([&] { return read_file(out).find('\n') != std::string::npos; }));
    std::istringstream fields(read_file(out));
    pid_t parent = 0, session = 0;
    std::string input, argument;
    fields >> parent >> session >> input;
    // The argument contains a space, so the rest of the line is read whole. Arriving as one piece
    // shows that it was not split on the way.
    std::getline(fields >> std::ws, argument);
    EXPECT_NE(parent, ::getpid()) << "nobody here waits for it";
    EXPECT_NE(session, ::getsid(0));
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(argument, "the argument");
}

TEST(LaunchProgram, TheProgramGetsNoDescriptorOfThisProcessButItsStandardStreams) {
    TempDir dir;
    const auto out = dir / "out";
    // As a socket of the proxy's is: open without close-on-exec.
    const int inherited = ::open("/dev/null", O_RDONLY);
    // A lower number would mean that a standard stream was closed, and the expected list below
    // would then not reveal a leak.
    ASSERT_GE(inherited, 3);
    for (const bool watched : {false, true}) {
        // Without this the second pass would find the first pass's list and check that one.
        std::filesystem::remove(out);
        // ls lists the descriptors of the shell, not its own. The list goes to a .part file that
        // is renamed when complete, so a poll that sees the final name never reads half a list.
        const std::vector<std::string> args = {
            "-c", "exec >\"$1.part\"; ls /proc/$$/fd; mv \"$1.part\" \"$1\"", "sh", out.string()};
        if (watched)
            launch_and_watch("sh", args, std::chrono::hours(1));
        else
            launch_program("sh", args);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
        EXPECT_EQ(read_file(out), "0\n1\n2\n") << "watched: " << watched;
    }
    ::close(inherited);
}

TEST(LaunchProgram, MissingProgramIsAnError) {
    // The failure to start has to reach the caller as an exception and not as an exit status of
    // the child.
    EXPECT_THROW(launch_program("quillmoor-no-such-program", {}), std::system_error);
    EXPECT_THROW(launch_and_watch("quillmoor-no-such-program", {}, std::chrono::hours(1)),
                 std::system_error);
}

TEST(LaunchAndWatch, TellsHowTheProgramEndedWithinTheWatch) {
    using std::chrono::hours;
    using std::chrono::milliseconds;
    // The hour is only an upper limit: the first three rows return as soon as the program ends.
    // The last row gives up after 50 ms while sleep still has nearly a minute to go.
    const struct {
        const char* what;
        const char* script;
        std::chrono::milliseconds watch;
        LaunchOutcome expected;
    } cases[] = {
        {"status 0", "exit 0", hours(1), LaunchOutcome::succeeded},
        {"status 3", "exit 3", hours(1), LaunchOutcome::failed},
        {"a signal", "kill -KILL $$", hours(1), LaunchOutcome::failed},
        {"still running", "sleep 60", milliseconds(50), LaunchOutcome::running},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launch_and_watch("sh", {"-c", c.script}, c.watch), c.expected) << c.what;
}

TEST(LaunchAndWatch, AStopEndsTheWatchAndLeavesTheProgramRunning) {
    TempDir dir;
    const auto out = dir / "out";
    std::stop_source stop;
    // Requested before the launch, so the call has to start the program and return at once instead
    // of watching for an hour. The file written 0.2 seconds later shows that the stop did not end
    // the program.
    stop.request_stop();
    EXPECT_EQ(launch_and_watch("sh", {"-c", "sleep 0.2; echo done > \"$1\"", "sh", out.string()},
                               std::chrono::hours(1), stop.get_token()),
              LaunchOutcome::running);
    EXPECT_TRUE(eventually([&] { return read_file(out) == "done\n"; }));
}

// A private set of desktop entries and associations for xdg-mime.
class SchemeHandlerTest : public ::testing::Test {
protected:
    SchemeHandlerTest()
        : config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
          data_("XDG_DATA_HOME", (dir_ / "data").string()),
          data_dirs_("XDG_DATA_DIRS", (dir_ / "data").string()),
          config_dirs_("XDG_CONFIG_DIRS", (dir_ / "config").string()) {
        std::filesystem::create_directories(dir_ / "config");
        std::filesystem::create_directories(dir_ / "data" / "applications");
    }

    // Must stay declared before the variables, whose values are built from its path.
    TempDir dir_;
    ScopedEnv config_, data_, data_dirs_, config_dirs_;
};

TEST_F(SchemeHandlerTest, NamesTheRegisteredEntryOrNothing) {
    // No entry and no association exist yet, and that gives no value rather than an error.
    EXPECT_EQ(scheme_handler("tg"), std::nullopt);

    // The entry declares the scheme and the list below makes it the default; the handler is named
    // by its file name.
    write_file(dir_ / "data/applications/stand-in.desktop",
               "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=true %u\n"
               "MimeType=x-scheme-handler/tg;\n");
    write_file(dir_ / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/tg=stand-in.desktop\n");
    EXPECT_EQ(scheme_handler("tg"), "stand-in.desktop");
    EXPECT_EQ(scheme_handler("other"), std::nullopt);

    std::stop_source stop;
    // With the stop already requested no answer is given, although the same query succeeded just
    // above.
    stop.request_stop();
    EXPECT_EQ(scheme_handler("tg", std::chrono::hours(1), stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace quillmoor::test
