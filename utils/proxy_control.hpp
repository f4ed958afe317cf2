// Running the proxy engine on the tray's "proxy" thread: the settings copied into
// the engine before each start, start, stop and restart, and listen failures
// turned into a message for the user.
#pragma once

#include <functional>
#include <string>

#include "default_config.hpp"
#include "stop_event.hpp"

namespace quillmoor {

// Shows one message text to the user and returns once it was seen; the tray passes
// its error message box.
using ShowError = std::function<void(const std::string& text)>;

// Copies the settings into `proxy_config`; a key that is missing, or whose value is of
// the wrong kind, takes DEFAULT_CONFIG's value. False, with `proxy_config` untouched,
// when `dc_ip` does not parse.
bool apply_proxy_config(const TrayConfig& cfg);

// Starts the engine on a new "proxy" thread unless one is running. A bad `dc_ip`
// is reported through `on_error` on the caller's thread; listen failures are reported
// through it from the proxy thread.
void start_proxy(const TrayConfig& cfg, ShowError on_error);

// Stops the engine and waits for its thread, at most 5 seconds.
void stop_proxy();

// Stop, a pause of one second, start; blocks for all three. Start, stop and
// restart requests from different threads run one after another, never interleaved.
void restart_proxy(const TrayConfig& cfg, ShowError on_error);

// The body of the proxy thread: the engine until `stop` is set, then the diagnosis
// of a failure.
void _run_proxy_thread(StopEvent& stop, const ShowError& show_error);

}  // namespace quillmoor
