// Handing files and links to the desktop's opener, xdg-open, without waiting for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor {

// Starts `program` with `args` as a process of its own, which this one never waits for
// and need not reap: its own session, init as its parent, standard streams on the null
// device. Throws std::system_error when it cannot be started.
void launch_program(const std::string& program, const std::vector<std::string>& args);

// Opens `target` (a file or a link) with xdg-open, started by launch_program.
void open_with_desktop(const std::string& target);

// The desktop entry registered for links of `scheme` ("tg"), as xdg-mime names it;
// nothing when none is registered or the query fails.
std::optional<std::string> scheme_handler(
    const std::string& scheme, std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace quillmoor
