// The look the tray's windows share: the product colours, the theme record made
// from them, the window sizes, themed top-level windows and the light/dark mode.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <QColor>
#include <QPalette>
#include <QPoint>
#include <QSize>
#include <QString>

class QFrame;
class QWidget;

namespace quillmoor {

enum class Appearance { light, dark };

// A colour for each appearance.
struct ColourPair {
    QString light;
    QString dark;

    const QString& in(Appearance mode) const { return mode == Appearance::light ? light : dark; }
};

// A value made for each window; it never changes.
struct DialogTheme {
    ColourPair accent;
    ColourPair accent_hover;
    ColourPair text_on_accent;
    ColourPair bg;
    ColourPair field_bg;
    ColourPair field_border;
    ColourPair text_primary;
    ColourPair text_secondary;
    ColourPair card_bg;
    ColourPair danger;
    ColourPair danger_hover;
    ColourPair tip_bg;
    ColourPair tip_text;
    QString ui_font_family = "Sans";
    QString mono_font_family = "Monospace";

    DialogTheme();
};

// A text colour of the themed windows on a background it is drawn on.
struct TextOnBackground {
    const char* where;
    ColourPair DialogTheme::*text;
    ColourPair DialogTheme::*background;
};

// Every text colour of the themed windows with each background it meets.
std::span<const TextOnBackground> text_on_backgrounds();

inline constexpr QSize CONFIG_DIALOG_SIZE{480, 580};
inline constexpr QSize CONFIG_DIALOG_FRAME_PAD{20, 14};
inline constexpr QSize FIRST_RUN_SIZE{540, 500};
inline constexpr QSize FIRST_RUN_FRAME_PAD{28, 24};
inline constexpr QSize QR_WINDOW_SIZE{380, 500};
inline constexpr QSize CHECK_WINDOW_SIZE{780, 400};

// The defaults with Linux's font families.
DialogTheme theme_for_platform();

// The appearance a settings value asks for on a desktop whose palette is `desktop`:
// "light" and "dark" as they say, anything else ("auto") the desktop's, by the lightness
// of its window colour.
Appearance appearance_mode_for(std::string_view setting, const QPalette& desktop);

// What the style sheet leaves uncoloured: menus, message boxes, the progress bar. A blue
// highlight on a dark or light base.
QPalette base_palette(Appearance mode);

// A text role of the base palette on the role it is drawn on.
struct PaletteTextOnBase {
    const char* where;
    QPalette::ColorRole text;
    QPalette::ColorRole base;
};

// Every text role base_palette sets, on each of its backgrounds.
std::span<const PaletteTextOnBase> palette_text_on_bases();

// Sets the application's appearance from a settings value and base_palette for it. The
// setting stays in force: when the desktop's palette changes, it is applied again, so that
// "auto" follows the desktop and open windows take the new colours.
void apply_appearance(std::string_view setting = "dark");
// apply_appearance, unless the application has an appearance already.
void apply_first_appearance(std::string_view setting);
// The application's appearance: dark until one is applied.
Appearance current_appearance();
// The settings value in force ("auto", "light" or "dark"): "dark" until one is applied.
std::string appearance_setting();

// Switches the appearance while windows are open: every themed window takes the new
// colours at once.
void set_live_appearance(std::string_view setting);

// `pair` in the appearance in force.
QColor colour(const ColourPair& pair);

// The top-left corner that centres `window` on `screen`, rounded down.
QPoint centered_origin(QSize screen, QSize window);

// Gives `window` the size `width` × `height`, centred on its screen.
void center_geometry(QWidget* window, int width, int height);

using AfterCreate = std::function<void(QWidget* window)>;

// A fixed-size top-level window in the theme's colours, which set_live_appearance changes,
// centred, deleted when closed; present() shows it. `after_create` runs 300 ms later unless
// the window is gone by then.
QWidget* create_toplevel(const QString& title, QSize size, const DialogTheme& theme,
                         bool topmost = true, AfterCreate after_create = {});

// The frame that fills `window` inside margins of `padx` left and right and `pady` top
// and bottom.
QFrame* main_content_frame(QWidget* window, int padx, int pady);

// The style sheet of a themed window in the appearance in force: canvas, text, entries,
// check boxes, combo boxes, buttons, cards, tables, scroll bars and hover tips.
QString window_style_sheet(const DialogTheme& theme);

}  // namespace quillmoor
