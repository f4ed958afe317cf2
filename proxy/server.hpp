// The engine's main routine: listener, banner, statistics, watchdog, shutdown.
#pragma once

#include "config.hpp"

#include <string>
#include <vector>

namespace quillmoor {

// The lines of the start-up banner, in order.
std::vector<std::string> banner_lines(const ProxyConfig& config);

}  // namespace quillmoor
