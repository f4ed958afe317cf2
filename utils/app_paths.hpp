// The application folder that holds every file the tray writes: a portable
// folder beside the executable when one exists or "--portable" asks for it,
// else the per-user standard folder. The program chooses it once, at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor {

// True in the packaged program users start, false in a development run. Each program
// links the definition it is built as (utils/frozen), so one tree can hold both.
extern const bool IS_FROZEN;

// An application folder and the files in it.
struct AppPaths {
    std::filesystem::path dir;

    std::filesystem::path config_file() const;
    std::filesystem::path log_file() const;
    std::filesystem::path first_run_marker() const;
    std::filesystem::path ipv6_warn_marker() const;
    std::filesystem::path update_cache_file() const;

    // Creates `dir` (mode 0700) and its missing parents; throws std::filesystem::filesystem_error.
    void ensure_dirs() const;
};

// The portable folder when detect_portable() finds or makes one, else the standard folder.
AppPaths choose_app_paths();

// Creates `dir` and its missing parents, the last one private to the user (mode 0700).
void create_private_dir(const std::filesystem::path& dir);

// $XDG_CONFIG_HOME, or ~/.config where that is unset or empty.
std::filesystem::path config_home();
// config_home()/Quillmoor.
std::filesystem::path standard_app_dir();

// The folder of the running executable (IS_FROZEN) or of the command's first word.
std::optional<std::filesystem::path> exe_dir();
// The folder of `program`, made absolute with links resolved; nothing for an empty path.
std::optional<std::filesystem::path> exe_dir(const std::filesystem::path& program);

// The words of this process's command line.
std::vector<std::string> command_line();

// The portable folder beside the executable, created when `args` hold "--portable",
// with the standard folder migrated into it; nothing when the standard folder is to be used.
std::optional<std::filesystem::path> detect_portable();
std::optional<std::filesystem::path> detect_portable(
    const std::optional<std::filesystem::path>& exe_dir, const std::vector<std::string>& args,
    const std::filesystem::path& standard_dir);

// Copies the standard folder's files, except logs, into an empty portable folder.
void migrate_into_portable(const std::filesystem::path& portable_dir,
                           const std::filesystem::path& standard_dir);

}  // namespace quillmoor
