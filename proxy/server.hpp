// The engine's main routine: listener, banner, statistics, watchdog, shutdown.
#pragma once

#include "stop_event.hpp"

#include <asio/awaitable.hpp>

namespace quillmoor {

inline constexpr double IP_FAIL_COOLDOWN = 3600;
inline constexpr double DC_FAIL_COOLDOWN = 60;
inline constexpr double WS_FAIL_TIMEOUT = 2;
inline constexpr double FRONTING_COOLDOWN = 1800;
inline constexpr double LISTENER_CHECK_INTERVAL = 5;
inline constexpr double LISTENER_RESTART_DELAY = 1;
inline constexpr double STATS_INTERVAL = 60;

// Serves `proxy_config` until `stop_event` is set (or, without one, until
// cancelled). Throws when the secret is not hexadecimal or the first listener
// cannot be opened.
asio::awaitable<void> _run(StopEvent* stop_event);

// Runs `_run` to its end on a fresh event loop.
void run_proxy(StopEvent* stop_event);

// The lines of the start-up banner, in order.
std::vector<std::string> banner_lines();

}  // namespace quillmoor
