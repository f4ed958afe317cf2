// Handing files and links to the desktop's opener, xdg-open, without waiting for it.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmoor {

// Starts `program` with `args` as a process of its own, which this one never waits for
// and need not reap: its own session, init as its parent, standard streams on the null
// device. Throws std::system_error when it cannot be started.
void launch_program(const std::string& program, const std::vector<std::string>& args);

// How a program launched and watched for a while fared.
enum class LaunchOutcome {
    running,    // still running when the watch ended
    succeeded,  // ended with status 0
    failed,     // ended with another status or by a signal
};

// launch_program, then a watch of at most `watch` (cut short by `stop`, which leaves the
// program running) for the program to end. Throws std::system_error when it cannot start.
LaunchOutcome launch_and_watch(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds watch, std::stop_token stop = {});

// Opens `target` (a file or a link) with xdg-open, started by launch_program.
void open_with_desktop(const std::string& target);

// The desktop entry registered for links of `scheme` ("tg"), as xdg-mime names it;
// nothing when none is registered, the query fails or `stop` ends it.
std::optional<std::string> scheme_handler(
    const std::string& scheme, std::chrono::milliseconds timeout = std::chrono::seconds(3),
    std::stop_token stop = {});

}  // namespace quillmoor
