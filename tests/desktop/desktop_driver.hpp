// Driving the test's own X desktop from outside, as a user would: windows found
// and read with xdotool, clicks and keys sent through it, the clipboard read with
// xclip. DISPLAY names the desktop (tests/desktop/desktop-session.sh starts it,
// with trayer as the system tray host).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmoor::test {

struct ToolResult {
    int status;
    std::string out;
};

// Runs `name` (looked up on PATH) to its end and returns its exit status and standard
// output; standard error is dropped. `extra_env` entries ("NAME=value") replace
// inherited ones. Throws when it cannot start or takes longer than a few seconds.
ToolResult run_tool(const std::string& name, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {});

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
    bool contains(int px, int py) const {
        return px >= x && px < x + width && py >= y && py < y + height;
    }
};

using WindowId = std::string;

// The mapped windows that carry `pid` in _NET_WM_PID (Qt sets it on its windows).
std::vector<WindowId> visible_windows(pid_t pid);
// The window's title; empty once the window is gone.
std::string window_title(const WindowId& window);
// The window's place on the screen; nothing once the window is gone.
std::optional<Rect> window_geometry(const WindowId& window);

// The program's tray icon: its mapped window docked in the tray host's panel.
std::optional<WindowId> tray_icon(pid_t pid);
// The program's mapped windows outside the panel (its boxes, its open menu).
std::vector<WindowId> undocked_windows(pid_t pid);
// Those of them titled exactly `title`. xdotool matches names ignoring case, and Qt
// names the tray icon's window after the program ("quillmoor"), so titles are
// compared here, not by xdotool.
std::vector<WindowId> windows_titled(pid_t pid, const std::string& title);

// Clicks the centre of `window` with mouse `button` (1 left, 3 right).
void click(const WindowId& window, int button);
// Types `keys` (xdotool key names) to whatever holds the keyboard.
void press_keys(const std::vector<std::string>& keys);
// Gives `window` the keyboard focus and types `keys` there.
void press_keys_in(const WindowId& window, const std::vector<std::string>& keys);

// The clipboard's text; empty when nothing owns the clipboard.
std::string clipboard_text();

}  // namespace quillmoor::test
