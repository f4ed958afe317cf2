// Warnings issued before the log is set up.
#pragma once

#include <string>

namespace quillmoor {

// Warns on the tray's logger; while no writer is attached yet the bare text goes
// to standard error, so that a warning from early in the start is never lost.
void warn_early(const std::string& text);

}  // namespace quillmoor
