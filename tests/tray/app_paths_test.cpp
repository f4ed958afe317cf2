/*
 * Checks which folder the program keeps its files in and how that folder is made. Tests of the
 * standard folder set environment variables; those of the portable one build a program folder and
 * a standard folder under a temporary path, then look at what `detect_portable` returns and leaves
 * on disk. Copying from the standard folder into a new portable one is covered down to file mode
 * and time.
 */
#include "app_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "branding.hpp"
#include "tray_fixture.hpp"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using testing::HasSubstr;
using testing::IsEmpty;

// Lists names only, without going into subfolders; a set makes comparisons independent of
// directory order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

TEST(StandardFolderTest, FollowsXdgConfigHome) {
    const ScopedEnv home("HOME", "/home/ann");
    // An unset and an empty variable are separate cases with the same expected fallback under
    // HOME.
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {std::nullopt, "/home/ann/.config/Quillmoor"},
        {"", "/home/ann/.config/Quillmoor"},
        {"/srv/conf", "/srv/conf/Quillmoor"},
    };
    for (const auto& [xdg, expected] : cases) {
        const ScopedEnv config_home("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(standard_app_dir(), expected) << xdg.value_or("unset");
    }
}

TEST(StandardFolderTest, ChosenWhereThereIsNoPortableFolder) {
    const TempDir temp;
    const ScopedEnv config_home("XDG_CONFIG_HOME", temp.path().string());
    // The expectation below is for a program with no portable folder beside it, so the test stops
    // here if there is one.
    ASSERT_FALSE(fs::exists(exe_dir().value() / PORTABLE_DIR_NAME));
    EXPECT_EQ(choose_app_paths().dir, temp / "Quillmoor");
}

TEST(FilesTest, AllLieInTheFolder) {
    const AppPaths paths{"/data/q"};
    EXPECT_EQ(paths.config_file(), "/data/q/config.json");
    EXPECT_EQ(paths.log_file(), "/data/q/proxy.log");
    EXPECT_EQ(paths.first_run_marker(), "/data/q/.first_run_done_mtproto");
    EXPECT_EQ(paths.ipv6_warn_marker(), "/data/q/.ipv6_warned");
    EXPECT_EQ(paths.update_cache_file(), "/data/q/.update_check_cache.json");
}

TEST(FilesTest, FolderIsCreatedPrivate) {
    const TempDir temp;
    const AppPaths paths{temp / "a" / "b" / "Quillmoor"};
    paths.ensure_dirs();
    // The second call finds the folder in place and must accept it.
    paths.ensure_dirs();
    EXPECT_EQ(mode_of(paths.dir), 0700u);
}

TEST(FilesTest, FolderThatCannotBeCreatedThrows) {
    const TempDir temp;
    write_file(temp / "file", "");
    // A plain file as the parent makes creation fail even for root, which a permission bit would
    // not.
    const AppPaths paths{temp / "file" / "Quillmoor"};
    EXPECT_THROW(paths.ensure_dirs(), fs::filesystem_error);
}

TEST(ExeDirTest, FolderOfTheProgram) {
    const TempDir temp;
    fs::create_directories(temp / "bin");
    fs::create_directories(temp / "links");
    write_file(temp / "bin" / "quillmoor", "");
    fs::create_symlink(temp / "bin" / "quillmoor", temp / "links" / "q");
    EXPECT_EQ(exe_dir(temp / "bin" / "quillmoor"), temp / "bin");
    EXPECT_EQ(exe_dir(temp / "links" / "q"), temp / "bin") << "links resolved";
    EXPECT_EQ(exe_dir(temp / "bin"), temp / "bin") << "a folder is itself";
    EXPECT_EQ(exe_dir(fs::path()), std::nullopt);
}

// Gives each test a program folder and an empty standard folder, and leaves the portable folder
// for the test or `detect_portable` to create.
class PortableTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(exe_dir_);
        fs::create_directories(standard_);
    }

    std::optional<fs::path> detect(std::vector<std::string> args) {
        // Puts a program path first, as in argv, so tests pass just the switches.
        args.insert(args.begin(), (exe_dir_ / "quillmoor").string());
        return detect_portable(exe_dir_, args, standard_);
    }

    // Must stay first: the paths below are built from it, in order of declaration.
    TempDir temp_;
    const fs::path exe_dir_ = temp_ / "app";
    const fs::path portable_ = exe_dir_ / "Quillmoor_data";
    const fs::path standard_ = temp_ / "config" / "Quillmoor";
};

TEST_F(PortableTest, StandardFolderWithoutSwitchOrFolder) {
    EXPECT_EQ(detect({}), std::nullopt);
    EXPECT_FALSE(fs::exists(portable_));
    // With no program folder known, even the switch is expected to give the standard folder.
    EXPECT_EQ(detect_portable(std::nullopt, {"--portable"}, standard_), std::nullopt);
}

TEST_F(PortableTest, SwitchCreatesThePortableFolder) {
    EXPECT_EQ(detect({"--portable"}), portable_);
    EXPECT_EQ(mode_of(portable_), 0700u);
    EXPECT_EQ(detect({}), portable_) << "the folder alone keeps the program portable";
}

TEST_F(PortableTest, FolderMadeByHandWithoutSwitch) {
    write_file(standard_ / "config.json", "{}");
    // The folder is empty and no switch is given, yet the settings are expected in it: copying
    // hangs on an empty folder, not on the switch.
    fs::create_directories(portable_);
    EXPECT_EQ(detect({}), portable_);
    EXPECT_EQ(names_in(portable_), std::set<std::string>{"config.json"});
}

TEST_F(PortableTest, UnwritableExeFolderWarnsAndUsesTheStandardFolder) {
    const fs::path not_a_folder = temp_ / "plain-file";
    write_file(not_a_folder, "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(detect_portable(not_a_folder, {"q", "--portable"}, standard_), std::nullopt);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_THAT(warnings, HasSubstr("Cannot create portable dir " +
                                    (not_a_folder / "Quillmoor_data").string() + ": "));
    // The text after the colon is left open above because it depends on the error; one newline
    // means one warning line.
    EXPECT_EQ(std::ranges::count(warnings, '\n'), 1);
}

TEST_F(PortableTest, MigrationCopiesOnlySettingsAndMarkers) {
    write_file(standard_ / "config.json", R"({"port": 2000})");
    write_file(standard_ / "proxy.log", "log");
    write_file(standard_ / "proxy.log.1", "old log");
    write_file(standard_ / ".ipv6_warned", "");
    // A folder and, below, a link to it: neither may turn up in the copy.
    fs::create_directories(standard_ / "sub");
    write_file(standard_ / "sub" / "inner", "x");
    fs::create_directory_symlink(standard_ / "sub", standard_ / "link-to-sub");
    fs::permissions(standard_ / "config.json", fs::perms(0640));
    // A day back, so that a copy stamped with the current time cannot pass.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(standard_ / "config.json", stamp);

    EXPECT_EQ(detect({"--portable"}), portable_);
    EXPECT_EQ(names_in(portable_), (std::set<std::string>{"config.json", ".ipv6_warned"}));
    EXPECT_EQ(read_file(portable_ / "config.json"), R"({"port": 2000})");
    EXPECT_EQ(mode_of(portable_ / "config.json"), 0640u);
    EXPECT_EQ(fs::last_write_time(portable_ / "config.json"), stamp);
    // config.json, the marker, two logs, the folder and the link make six.
    EXPECT_EQ(names_in(standard_).size(), 6u) << "the standard folder stays as it was";
}

TEST_F(PortableTest, NoMigrationIntoAFolderThatHoldsAnything) {
    write_file(standard_ / "config.json", "{}");
    fs::create_directories(portable_);
    write_file(portable_ / "notes.txt", "mine");
    // One unrelated file is enough to stop the copy, even though the folder has no config.json.
    EXPECT_EQ(detect({}), portable_);
    EXPECT_EQ(names_in(portable_), std::set<std::string>{"notes.txt"});
}

TEST_F(PortableTest, NoStandardFolderNothingToMigrate) {
    // SetUp made this folder, so it has to go before the case can arise.
    fs::remove_all(standard_);
    EXPECT_EQ(detect({"--portable"}), portable_);
    EXPECT_THAT(names_in(portable_), IsEmpty());
}

}  // namespace
}  // namespace quillmoor
