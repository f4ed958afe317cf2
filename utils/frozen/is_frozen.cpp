// Compiled once per kind of program, with QUILLMOOR_PACKAGED 0 or 1.
#include "app_paths.hpp"

namespace quillmoor {

const bool IS_FROZEN = QUILLMOOR_PACKAGED != 0;

}  // namespace quillmoor
