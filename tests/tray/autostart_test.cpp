// The autostart entry: what it runs, that the desktop's validator takes it, and that the
// file alone says whether it is on.
#include "autostart.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tray_fixture.hpp"

namespace quillmoor::test {
namespace {

using testing::HasSubstr;

// The Exec line of an entry.
std::string exec_line(const std::string& entry) {
    // The leading newline makes only the start of a line match, and start + 1 then skips it. For
    // "[D]\nExec=a\nX=b" start is 3, the next newline is at 10, and 10 - 3 - 1 = 6 characters give
    // "Exec=a". Without such a line npos + 1 wraps to 0 and the first line comes back.
    const auto start = entry.find("\nExec=");
    return entry.substr(start + 1, entry.find('\n', start + 1) - start - 1);
}

TEST(AutostartEntry, ExecNamesTheProgramQuotedWithPortableWhenAsked) {
    const struct {
        const char* program;
        bool portable;
        const char* exec;
    } cases[] = {
        {"/usr/bin/quillmoor", false, R"(Exec="/usr/bin/quillmoor")"},
        {"/opt/q/quillmoor", true, R"(Exec="/opt/q/quillmoor" --portable)"},
        {"/home/a b/quillmoor", false, R"(Exec="/home/a b/quillmoor")"},
        {R"(/tmp/x"$`\%y/quillmoor)", false, R"(Exec="/tmp/x\\"\\$\\`\\\\%%y/quillmoor")"},
    };
    for (const auto& c : cases) {
        const Autostart autostart("/unused/quillmoor.desktop", c.program, c.portable);
        EXPECT_EQ(exec_line(autostart.entry()), c.exec) << c.program;
    }
}

TEST(AutostartEntry, TheDesktopsValidatorAcceptsIt) {
    const TempDir dir;
    for (const bool portable : {false, true}) {
        // The space and the dollar sign make the validator judge a path that needs both quotes and
        // escapes.
        const Autostart autostart(dir / "quillmoor.desktop", "/home/a b/$x/quillmoor", portable);
        autostart.set_enabled(true);
        // The single quotes keep the shell from splitting the path. A validator that is not
        // installed also gives a nonzero status, so the test needs the tool.
        const std::string command =
            "desktop-file-validate '" + autostart.file().string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << autostart.entry();
    }
}

TEST(AutostartEntry, ThisProgramsEntryIsInTheConfigFolderAndPortableOffTheStandardFolder) {
    const TempDir dir;
    // This has to be set before for_this_program, which takes the location of the entry from it.
    const ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().string());
    const Autostart standard = Autostart::for_this_program({dir / "Quillmoor"});
    EXPECT_EQ(standard.file(), dir / "autostart" / "quillmoor.desktop");
    const std::string exec = exec_line(standard.entry());
    EXPECT_THAT(exec, HasSubstr(std::filesystem::read_symlink("/proc/self/exe").string()));
    EXPECT_THAT(exec, testing::Not(HasSubstr("--portable")));
    // A settings folder other than Quillmoor under the config home has to be passed on, or the
    // login start would use the standard settings.
    EXPECT_THAT(exec_line(Autostart::for_this_program({dir / "elsewhere"}).entry()),
                testing::EndsWith(" --portable"));
}

TEST(AutostartEntry, TheFileAloneSaysWhetherItIsOn) {
    const TempDir dir;
    const Autostart autostart(dir / "autostart" / "quillmoor.desktop", "/usr/bin/quillmoor", false);
    EXPECT_FALSE(autostart.enabled());
    // The autostart folder does not exist yet, so switching on has to create it.
    autostart.set_enabled(true);
    EXPECT_TRUE(autostart.enabled());
    EXPECT_EQ(read_file(autostart.file()), autostart.entry());
    std::filesystem::remove(autostart.file());
    EXPECT_FALSE(autostart.enabled()) << "deleted by hand";
    autostart.set_enabled(true);
    autostart.set_enabled(false);
    EXPECT_FALSE(std::filesystem::exists(autostart.file()));
    // Switching off twice is no error, even though the file is already gone.
    autostart.set_enabled(false);
}

TEST(AutostartEntry, AFailedWriteThrowsAndChangesNothing) {
    const TempDir dir;
    // An ordinary file in place of the parent folder makes creating the entry fail, whoever runs
    // the test.
    write_file(dir / "autostart", "a file where the folder should be");
    const Autostart autostart(dir / "autostart" / "quillmoor.desktop", "/usr/bin/quillmoor", false);
    EXPECT_THROW(autostart.set_enabled(true), std::exception);
    EXPECT_FALSE(autostart.enabled());
    // Unlike set_enabled, change hands the failure back as a value, so a caller can show it
    // without catching.
    EXPECT_TRUE(autostart.change(true).has_value());
    EXPECT_EQ(read_file(dir / "autostart"), "a file where the folder should be");

    // An empty program leaves nothing to run, and a newline would end the Exec line early and
    // start a second one.
    for (const char* program : {"", "/opt/two\nlines/quillmoor"}) {
        const Autostart unusable(dir / "entry.desktop", program, false);
        EXPECT_THROW(unusable.set_enabled(true), std::exception) << program;
        EXPECT_FALSE(unusable.enabled());
    }
}

}  // namespace
}  // namespace quillmoor::test
