// The first-run window at the first start in an application folder.
#pragma once

#include <functional>

#include "app_paths.hpp"
#include "first_run.hpp"
#include "gui_thread.hpp"
#include "i18n.hpp"
#include "live_config.hpp"

namespace quillmoor {

// Shows the window unless the marker in `paths` exists and returns once it is closed; when
// no window can be shown the marker is written so that later starts do not try again.
// `open_in_telegram` runs after the window is gone when its box was ticked. `populate`
// fills the window (tests give one that fails).
using PopulateFirstRun = decltype(&populate_first_run_window);
void show_first_run(GuiThread& gui, const AppPaths& paths, const LiveConfig& config,
                    const InterfaceTexts& texts, std::function<void()> open_in_telegram,
                    PopulateFirstRun populate = populate_first_run_window);

}  // namespace quillmoor
