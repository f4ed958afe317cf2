// The product's names, in one place.
#pragma once

#include <string_view>

namespace quillmoor {

inline constexpr std::string_view APP_NAME = "Quillmoor";
inline constexpr std::string_view DISPLAY_NAME = "Quillmoor";
inline constexpr std::string_view PORTABLE_DIR_NAME = "Quillmoor_data";

}  // namespace quillmoor
