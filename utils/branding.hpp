// The product's names, in one place.
#pragma once

#include <string_view>

namespace quillmoor {

inline constexpr std::string_view APP_NAME = "Quillmoor";
inline constexpr std::string_view DISPLAY_NAME = "Quillmoor";
inline constexpr std::string_view PORTABLE_DIR_NAME = "Quillmoor_data";

}  // namespace quillmoor

namespace quillmoor::colours {

// The product palette, dark: "#RRGGBB", ACCENT_DIM with two more digits for alpha.
inline constexpr std::string_view CANVAS = "#0A0A0B";
inline constexpr std::string_view CANVAS_2 = "#121214";
inline constexpr std::string_view SURFACE = "#1C1C1E";
inline constexpr std::string_view SURFACE_LIGHT = "#2C2C2E";
inline constexpr std::string_view INK = "#F5F5F7";
inline constexpr std::string_view INK_MUTED = "#8E8E93";
inline constexpr std::string_view SILVER = "#C8C8CC";
inline constexpr std::string_view ACCENT = "#7ED3A4";
inline constexpr std::string_view ACCENT_HOVER = "#6BC992";
inline constexpr std::string_view ACCENT_DIM = "#7ED3A42E";
inline constexpr std::string_view DANGER = "#FF6B6B";
inline constexpr std::string_view DANGER_HOVER = "#E85A5A";
inline constexpr std::string_view HAIRLINE = "#2A2A2C";
// The hover tips, in both appearances.
inline constexpr std::string_view TIP = "#2B2B2B";
inline constexpr std::string_view TIP_INK = "#F0F0F0";

}  // namespace quillmoor::colours

namespace quillmoor::colours::light {

// The product palette, light: the dark names' counterparts (SURFACE_DEEP for SURFACE_LIGHT),
// a deeper green that white text (ON_ACCENT) can sit on, and cards whiter than the canvas.
inline constexpr std::string_view CANVAS = "#F2F2F7";
inline constexpr std::string_view SURFACE = "#FFFFFF";
inline constexpr std::string_view SURFACE_DEEP = "#E5E5EA";
inline constexpr std::string_view INK = "#1C1C1E";
inline constexpr std::string_view INK_MUTED = "#55555A";
inline constexpr std::string_view ACCENT = "#1E7645";
inline constexpr std::string_view ACCENT_HOVER = "#186139";
inline constexpr std::string_view ON_ACCENT = "#FFFFFF";
inline constexpr std::string_view DANGER = "#C42B2B";
inline constexpr std::string_view DANGER_HOVER = "#A52323";
inline constexpr std::string_view HAIRLINE = "#D1D1D6";

}  // namespace quillmoor::colours::light
