// Replacing a file so that a reader, or the next start after a crash, finds
// either the old content or the new one, never a part.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace quillmoor {

// Writes `text` to an open file descriptor; throws std::system_error on failure.
using FileWriter = std::function<void(int fd, std::string_view text)>;
void write_all(int fd, std::string_view text);

// Writes `text` to a new file (mode 0600) beside `target`, syncs it and renames it over
// `target`; on failure the temporary file is removed, `target` is untouched and the
// error is thrown.
void replace_file(const std::filesystem::path& target, std::string_view text,
                  const FileWriter& write = write_all);

}  // namespace quillmoor
