/*
 * Runs command-line tools as child processes and turns their printed output into window ids,
 * titles and rectangles. Window queries and input go through xdotool, with run_tool underneath
 * collecting standard output under a time limit. Whether a window is the tray icon or an ordinary
 * one is decided by its place relative to the tray panel. Nothing is cached between calls, so each
 * answer reflects the desktop at the moment of asking.
 */
#include "desktop_driver.hpp"

#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace quillmoor::test {

namespace {

constexpr auto TOOL_TIME_LIMIT = std::chrono::seconds(10);

// The pointers borrow the strings' own storage, so `words` must outlive them and stay unchanged.
// The closing null is the end mark that argv and envp need.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The exit status is dropped: a search that matches nothing or a window that is gone simply gives
// no text, which callers take as nothing found.
std::string xdotool(const std::vector<std::string>& args) {
    return run_tool("xdotool", args).out;
}

std::optional<Rect> tray_panel() {
    const auto panels = lines_of(xdotool({"search", "--name", "^panel$"}));
    if (panels.empty()) return std::nullopt;
    return window_geometry(panels.front());
}

// The centre decides, so a window that merely overlaps the panel's edge is not docked. Without a
// panel, or without a place for the window, the answer is false, and undocked_windows then lists
// the window.
bool docked(const WindowId& window, const std::optional<Rect>& panel) {
    const auto place = window_geometry(window);
    return place && panel && panel->contains(place->centre_x(), place->centre_y());
}

}  // namespace

ToolResult run_tool(const std::string& name, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the tool, apart from the copy dup2 makes as its
    // standard output. The parent closes its own write end after the spawn; otherwise read would
    // never see the end of the output.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_words{name};
    argv_words.insert(argv_words.end(), args.begin(), args.end());
    std::vector<std::string> env_words = environment_with(extra_env);
    const auto argv = pointers_to(argv_words);
    const auto envp = pointers_to(env_words);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) {
        ::close(out[0]);
        throw std::system_error(rc, std::generic_category(), "cannot start " + name);
    }

    std::string text;
    // Set once for the whole run, so a tool that keeps trickling output cannot extend its time.
    const auto deadline = std::chrono::steady_clock::now() + TOOL_TIME_LIMIT;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        // With no time left poll is skipped and counts as timed out; a negative timeout would make
        // it wait forever. After an interrupted poll the loop works out the remaining time afresh.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // The child is reaped after a kill too, so no zombie stays behind; the timeout is thrown only
    // afterwards.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) throw std::runtime_error(name + " did not finish in time");
    // A death by signal is reported as shells do: SIGTERM, 15, becomes 143.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

std::vector<WindowId> visible_windows(pid_t pid) {
    return lines_of(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
}

std::string window_title(const WindowId& window) {
    std::string title = xdotool({"getwindowname", window});
    if (!title.empty() && title.back() == '\n') title.pop_back();
    return title;
}

std::optional<Rect> window_geometry(const WindowId& window) {
    // "--shell" prints WINDOW=, X=, Y=, WIDTH=, HEIGHT= and SCREEN= lines.
    std::map<std::string, int> values;
    for (const auto& line : lines_of(xdotool({"getwindowgeometry", "--shell", window}))) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
    }
    // A window that is gone prints no such lines, so the missing keys tell it apart from one
    // placed at 0,0.
    if (!values.contains("X") || !values.contains("WIDTH")) return std::nullopt;
    return Rect{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// The panel is looked up once and used for all the windows, which saves two xdotool runs for each.
std::optional<WindowId> tray_icon(pid_t pid) {
    const auto panel = tray_panel();
    for (const auto& window : visible_windows(pid))
        if (docked(window, panel)) return window;
    return std::nullopt;
}

std::vector<WindowId> undocked_windows(pid_t pid) {
    const auto panel = tray_panel();
    std::vector<WindowId> found;
    for (const auto& window : visible_windows(pid))
        if (!docked(window, panel)) found.push_back(window);
    return found;
}

std::vector<WindowId> windows_titled(pid_t pid, const std::string& title) {
    std::vector<WindowId> found;
    for (const auto& window : undocked_windows(pid))
        if (window_title(window) == title) found.push_back(window);
    return found;
}

// The place is read afresh, as the window may have moved. A window at x 100 with width 24 is
// clicked at x 112. Moving and clicking share one xdotool run, so the click follows the move
// directly.
void click(const WindowId& window, int button) {
    const auto place = window_geometry(window);
    if (!place) throw std::runtime_error("window " + window + " is gone");
    xdotool({"mousemove", std::to_string(place->centre_x()), std::to_string(place->centre_y()),
             "click", std::to_string(button)});
}

void press_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"key"};
    args.insert(args.end(), keys.begin(), keys.end());
    xdotool(args);
}

void press_keys_in(const WindowId& window, const std::vector<std::string>& keys) {
    // Not "key --window": when the press closes the window (Return on a box), that
    // leaves the key held down in the X server, which then repeats it into the next
    // window that takes the keyboard.
    std::vector<std::string> args{"windowfocus", "--sync", window, "key"};
    // One xdotool run does both steps, and --sync holds the keys back until the window has the
    // focus; sent earlier, they could reach another window.
    args.insert(args.end(), keys.begin(), keys.end());
    xdotool(args);
}

// Unlike window_title, this keeps a trailing newline, so comparisons see the exact text.
std::string clipboard_text() {
    return run_tool("xclip", {"-o", "-selection", "clipboard"}).out;
}

}  // namespace quillmoor::test
