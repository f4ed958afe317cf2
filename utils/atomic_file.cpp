/*
 * Replaces a file by writing a hidden temporary one in the same folder, syncing it and renaming it
 * over the target. The order write, fsync, close, rename matters: the target's name must not point
 * to data that is not yet on disk.
 */
#include "atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace quillmoor {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Makes the rename itself durable; a failure only weakens that, so it is ignored.
void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void write_all(int fd, std::string_view text) {
    // A write may take only part of the text: if 4 of 10 bytes go out, the next round sends the
    // other 6.
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw_errno("write");
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void replace_file(const fs::path& target, std::string_view text, const FileWriter& write) {
    // It has to be in the target's folder, because rename cannot cross file systems. mkostemp
    // fills in the X's in place, so `temporary` then holds the real name.
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"));
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("Cannot create a temporary file beside " + target.string());
    try {
        write(fd, text);
        if (::fsync(fd) != 0) throw_errno("fsync " + temporary);
        const int closed = ::close(fd);
        // Cleared before the result is checked, so that the handler below does not close the
        // descriptor twice.
        fd = -1;
        if (closed != 0) throw_errno("close " + temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            throw_errno("Cannot replace " + target.string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    sync_folder(target.parent_path());
}

}  // namespace quillmoor
