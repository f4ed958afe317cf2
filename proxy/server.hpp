// The engine's main routine: listener, banner, statistics, watchdog, shutdown.
#pragma once

#include "config.hpp"

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace quillmoor {

class Engine;
class StopEvent;

// The engine's main routine on its loop: serves until `stop` is set, then ends
// every session and closes the pools. Throws when the secret is not hexadecimal
// or the first listener cannot be opened.
asio::awaitable<void> serve(Engine& engine, StopEvent& stop);

// The lines of the start-up banner, in order.
std::vector<std::string> banner_lines(const ProxyConfig& config);

}  // namespace quillmoor
