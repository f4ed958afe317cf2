/*
 * Picks the folder for the tray's files and creates it on request. choose_app_paths() asks
 * detect_portable(), which looks beside the executable, makes the folder when "--portable" is
 * given and fills an empty one from the standard folder; with no result, the standard folder is
 * taken. A portable folder that cannot be made, or a file that cannot be migrated, is reported
 * through warn_early() and the start goes on. The path methods of AppPaths just join names, so
 * ensure_dirs() has to run before a file is written there.
 */
#include "app_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "branding.hpp"
#include "early_warning.hpp"

namespace quillmoor {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A folder that cannot be opened counts as not empty, so migrate_into_portable() leaves it alone.
bool is_empty_folder(const fs::path& dir) {
    std::error_code error;
    const fs::directory_iterator entries(dir, error);
    return !error && entries == fs::directory_iterator();
}

// Copies the file with its permission bits (copy_file keeps them) and its access and
// modification times.
void copy_into(const fs::path& file, const fs::path& dir) {
    const fs::path target = dir / file.filename();
    fs::copy_file(file, target);
    struct stat source {};
    if (::stat(file.c_str(), &source) != 0)
        throw fs::filesystem_error("Cannot read times", file,
                                   std::error_code(errno, std::generic_category()));
    // The times are set last, since writing the copy gives it new ones.
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
        throw fs::filesystem_error("Cannot copy times", file, target,
                                   std::error_code(errno, std::generic_category()));
}

}  // namespace

fs::path AppPaths::config_file() const {
    return dir / "config.json";
}

fs::path AppPaths::log_file() const {
    return dir / "proxy.log";
}

fs::path AppPaths::first_run_marker() const {
    return dir / ".first_run_done_mtproto";
}

fs::path AppPaths::ipv6_warn_marker() const {
    return dir / ".ipv6_warned";
}

fs::path AppPaths::update_cache_file() const {
    return dir / ".update_check_cache.json";
}

void AppPaths::ensure_dirs() const {
    create_private_dir(dir);
}

void create_private_dir(const fs::path& dir) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    // The mode is given to mkdir itself, so the folder is at no moment open to others. EEXIST is
    // accepted, and a folder that already exists keeps the mode it has.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("Cannot create folder", dir,
                                   std::error_code(errno, std::generic_category()));
    // EEXIST is also the answer for a plain file of that name, which is refused here.
    if (!fs::is_directory(dir))
        throw fs::filesystem_error("Cannot create folder", dir,
                                   std::make_error_code(std::errc::not_a_directory));
}

fs::path config_home() {
    const std::string dir = env("XDG_CONFIG_HOME");
    return dir.empty() ? fs::path(env("HOME")) / ".config" : fs::path(dir);
}

fs::path standard_app_dir() {
    return config_home() / APP_NAME;
}

std::optional<fs::path> exe_dir(const fs::path& program) {
    if (program.empty()) return std::nullopt;
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(program), error);
    if (error) return std::nullopt;
    // A regular file yields its folder; a path that is a folder or does not exist is returned as
    // it stands.
    return fs::is_regular_file(resolved, error) ? resolved.parent_path() : resolved;
}

std::optional<fs::path> exe_dir() {
    std::error_code error;
    // A link that cannot be read gives an empty path, which the other overload turns into nothing.
    if (IS_FROZEN) return exe_dir(fs::read_symlink("/proc/self/exe", error));
    const std::vector<std::string> words = command_line();
    return words.empty() ? std::nullopt : exe_dir(words.front());
}

std::vector<std::string> command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> words;
    for (std::size_t start = 0; start < raw.size();) {
        // Each word ends with a NUL: "a\0\0b\0" gives "a", an empty word and "b". The min() ends
        // the last word at the end of the data when its NUL is absent.
        const std::size_t end = std::min(raw.find('\0', start), raw.size());
        words.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::optional<fs::path> detect_portable() {
    return detect_portable(exe_dir(), command_line(), standard_app_dir());
}

std::optional<fs::path> detect_portable(const std::optional<fs::path>& exe_dir,
                                        const std::vector<std::string>& args,
                                        const fs::path& standard_dir) {
    if (!exe_dir) return std::nullopt;
    const fs::path candidate = *exe_dir / PORTABLE_DIR_NAME;
    if (std::ranges::find(args, "--portable") != args.end()) {
        try {
            create_private_dir(candidate);
        } catch (const fs::filesystem_error& error) {
            warn_early("Cannot create portable dir " + candidate.string() + ": " +
                       error.code().message());
            return std::nullopt;
        }
    }
    std::error_code error;
    // Reached without "--portable" too: a folder that is already there is enough to choose
    // portable mode.
    if (!fs::is_directory(candidate, error)) return std::nullopt;
    migrate_into_portable(candidate, standard_dir);
    return candidate;
}

void migrate_into_portable(const fs::path& portable_dir, const fs::path& standard_dir) {
    std::error_code error;
    // Only an empty folder is filled, so settings already kept in the portable folder are never
    // overwritten and later starts do not copy again.
    if (!is_empty_folder(portable_dir) || !fs::exists(standard_dir, error)) return;
    try {
        for (const auto& entry : fs::directory_iterator(standard_dir)) {
            const std::string name = entry.path().filename().string();
            // The match is anywhere in the name, so "proxy.log.1" is left out like "proxy.log".
            // Subfolders are not copied.
            if (name.find(".log") != std::string::npos || entry.is_directory(error)) continue;
            try {
                copy_into(entry.path(), portable_dir);
            } catch (const fs::filesystem_error& failure) {
                warn_early("Portable migration: skip " + name + ": " + failure.code().message());
            }
        }
    } catch (const fs::filesystem_error& failure) {
        warn_early("Portable migration failed: " + failure.code().message());
    }
}

AppPaths choose_app_paths() {
    return {detect_portable().value_or(standard_app_dir())};
}

}  // namespace quillmoor
