// Where this project lives on the code-hosting service.
#pragma once

#include <string_view>

namespace quillmoor {

inline constexpr std::string_view PROJECT_OWNER = "quillmoor";
inline constexpr std::string_view PROJECT_REPO = "quillmoor";

}  // namespace quillmoor
