// Running the tray's windows. Every window lives on the GUI thread; a caller on
// another thread posts the window's build there and waits until the window is
// finished, and a caller on the GUI thread waits in a local event loop so that the
// tray icon stays alive meanwhile.
#pragma once

#include <functional>
#include <string_view>

namespace quillmoor {

class GuiThread;

// Called by a window's own handlers when the user is finished with it; later calls do nothing.
using Done = std::function<void()>;
using BuildWindow = std::function<void(Done done)>;

// True when windows can be shown through `gui`. Applies the appearance setting
// ("auto", "light" or "dark") unless the application has one already.
bool ensure_dialog_thread(GuiThread& gui, std::string_view appearance = "auto");

// Builds a window through `build` on the GUI thread and returns when it has called
// `done`. A build that throws is logged and counts as done. Returns at once when no
// window can be shown, and when `gui` closes (the windows then end with the process).
void run_dialog(GuiThread& gui, BuildWindow build);

}  // namespace quillmoor
