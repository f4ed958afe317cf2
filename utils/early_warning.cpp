/*
 * Picks the outlet for a warning by whether the root logger has a sink yet.
 */
#include "early_warning.hpp"

#include <iostream>

#include "logging.hpp"

namespace quillmoor {

void warn_early(const std::string& text) {
    if (root_sinks().sinks().empty())
        std::cerr << text << '\n';
    else
        get_logger("quillmoor-tray").warn(text);
}

}  // namespace quillmoor
