/*
 * Turns a settings value into one application-wide appearance and dresses the windows in it. A
 * keeper object, child of the application, holds the setting and the light or dark mode it led to;
 * the apply functions write them, while colour() and window_style_sheet() read the mode. A style
 * sheet is text with the colours already filled in, so the appearance must be applied before the
 * sheet is made, and a later switch needs new sheets, which set_live_appearance hands out. A
 * palette change from the desktop enters through the keeper's event filter and takes that same
 * path.
 */
#include "theme.hpp"

#include <cmath>

#include <QApplication>
#include <QFrame>
#include <QPalette>
#include <QScopedValueRollback>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "branding.hpp"

namespace quillmoor {

namespace {

// The length goes along because a string_view need not end in a null character.
QString q(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// For colours that do not depend on the appearance, such as the hover tip's.
ColourPair same(std::string_view token) {
    return {q(token), q(token)};
}

// The light appearance's token first, then the dark one's.
ColourPair tokens(std::string_view in_light, std::string_view in_dark) {
    return {q(in_light), q(in_dark)};
}

// Keeps the appearance setting in force, as a child of the application, and applies it
// again whenever the application's palette changes under it: that is how a desktop turning
// light or dark reaches "auto", and how base_palette comes back after the desktop has set
// a palette of its own.
class AppearanceKeeper : public QObject {
public:
    // On the application, the filter sees every object's events; it acts on the
    // application's own palette change alone.
    explicit AppearanceKeeper(QCoreApplication* app) : QObject(app) {
        // of_application finds the keeper by this name, so it must be set before anyone looks for
        // one.
        setObjectName(NAME);
        app->installEventFilter(this);
    }

    // Looks the keeper up among the application's direct children instead of holding a static
    // pointer, so the answer can never outlive the application. The class declares no Q_OBJECT,
    // hence the search by name for a plain QObject and the dynamic_cast. Null without an
    // application or before the first appearance is applied.
    static AppearanceKeeper* of_application() {
        QCoreApplication* app = QCoreApplication::instance();
        return app ? dynamic_cast<AppearanceKeeper*>(
                         app->findChild<QObject*>(NAME, Qt::FindDirectChildrenOnly))
                   : nullptr;
    }

    // Clears the application's palette, reads the desktop's, then sets base_palette over it; the
    // three steps must keep this order. When the event filter starts this, `setting` is a view of
    // setting_ itself, so setting_ must not change before its last use here.
    void apply(std::string_view setting) {
        // Both setPalette calls below raise the event that eventFilter answers; with the flag up
        // it ignores them, where otherwise each apply would start another one. The flag drops back
        // by itself when the function ends.
        const QScopedValueRollback busy(applying_, true);
        // With no role of the application's own, its palette is the desktop's.
        QApplication::setPalette(QPalette());
        // Must run between the two setPalette calls. If the dark base_palette were still set,
        // "auto" would measure its window colour #242424, lightness 36, and stay dark whatever the
        // desktop shows.
        mode_ = appearance_mode_for(setting, QApplication::palette());
        setting_ = setting;
        QApplication::setPalette(base_palette(mode_));
    }

    Appearance mode() const { return mode_; }
    // The reference shows the next setting once apply runs again; appearance_setting hands out a
    // copy.
    const std::string& setting() const { return setting_; }

protected:
    // Goes through set_live_appearance rather than apply, because open windows also need sheets in
    // the new colours. The setting does not change here: "light" and "dark" come out the same, and
    // only a setting that follows the desktop can end in another mode.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ApplicationPaletteChange && watched == parent() && !applying_)
            set_live_appearance(setting_);
        // The event is only observed: returning true would keep it from the object it was sent to.
        return false;
    }

private:
    static constexpr const char* NAME = "quillmoor-appearance";

    // The setting as given, not the mode it led to: "auto" has to be judged afresh at each desktop
    // change. It is empty only until the apply that apply_appearance runs right after making the
    // keeper.
    std::string setting_;
    Appearance mode_ = Appearance::dark;
    bool applying_ = false;
};

// The application's keeper; the first one also gives the application the Fusion style,
// which draws what the style sheets and base_palette leave to it alike on every desktop.
AppearanceKeeper& appearance_keeper() {
    // Needs a living QApplication, which owns the keeper made here; the reference is good as long
    // as the application is.
    if (AppearanceKeeper* keeper = AppearanceKeeper::of_application()) return *keeper;
    // create returns null for a style it does not know, and the current style then stays. The
    // application takes ownership of the style. It is set before the keeper exists, so a palette
    // change it brings cannot reach the filter while there is no setting yet.
    if (auto* style = QStyleFactory::create("Fusion")) QApplication::setStyle(style);
    return *new AppearanceKeeper(QCoreApplication::instance());
}

// The colour tokens by the names the window style sheet gives them.
struct SheetToken {
    const char* name;
    // A pointer to member, so that one constant table serves whichever DialogTheme is passed in.
    ColourPair DialogTheme::*pair;
};

// A placeholder is replaced only if its name is listed here; card_bg, danger and danger_hover are
// not, so "{danger}" in the sheet would stay as literal text. A new colour in the sheet needs its
// line here first.
constexpr SheetToken SHEET_TOKENS[] = {
    {"accent", &DialogTheme::accent},
    {"accent_hover", &DialogTheme::accent_hover},
    {"text_on_accent", &DialogTheme::text_on_accent},
    {"bg", &DialogTheme::bg},
    {"field_bg", &DialogTheme::field_bg},
    {"field_border", &DialogTheme::field_border},
    {"text_primary", &DialogTheme::text_primary},
    {"text_secondary", &DialogTheme::text_secondary},
    {"tip_bg", &DialogTheme::tip_bg},
    {"tip_text", &DialogTheme::tip_text},
};

// {name} stands for the token `name` of SHEET_TOKENS; {ui_font} and {mono_font} for the
// font families; {appearance} for "light" or "dark", in the names of the marks drawn in a
// token's colour (the tick in text_on_accent, the arrow in text_secondary).
constexpr const char* WINDOW_SHEET = R"(
QWidget#themed-window { background: {bg}; }
QWidget#themed-window QFrame#content-frame { background: {bg}; border: none; }
QWidget#themed-window QFrame[role="accent-bar"] { background: {accent}; border: none; border-radius: 2px; }
QWidget#themed-window QLabel { color: {text_primary}; background: transparent; }
QWidget#themed-window QLabel[role="secondary"], QWidget#themed-window QTextEdit[role="secondary"] {
    color: {text_secondary}; }
QWidget#themed-window QLabel#hover-tip {
    background: {tip_bg}; color: {tip_text}; border: none; padding: 8px 10px; }
QWidget#themed-window QCheckBox { color: {text_primary}; spacing: 8px; font-family: "{ui_font}"; font-size: 13px; }
QWidget#themed-window QCheckBox::indicator {
    width: 16px; height: 16px; border: 2px solid {field_border}; border-radius: 6px; background: {bg}; }
QWidget#themed-window QCheckBox::indicator:hover { border-color: {accent_hover}; }
QWidget#themed-window QCheckBox::indicator:checked {
    background: {accent}; border-color: {accent}; image: url(:/quillmoor/check-{appearance}.png); }
QWidget#themed-window QCheckBox::indicator:checked:hover { background: {accent_hover}; border-color: {accent_hover}; }
QWidget#themed-window QCheckBox:disabled { color: {text_secondary}; }
QWidget#themed-window QPushButton {
    background: {accent}; color: {text_on_accent}; border: 1px solid {field_border}; border-radius: 8px; }
QWidget#themed-window QPushButton:hover { background: {accent_hover}; }
QWidget#themed-window QPushButton:disabled { background: {field_border}; color: {text_secondary}; }
QWidget#themed-window QPushButton[role="primary"] { border: none; border-radius: 10px; }
QWidget#themed-window QPushButton[role="donate"] { border: none; }
QWidget#themed-window QPushButton[role="square"] { border-radius: 10px; }
QWidget#themed-window QPushButton[role="secondary"] {
    background: {field_bg}; color: {text_primary}; border: 1px solid {field_border}; border-radius: 10px; }
QWidget#themed-window QPushButton[role="secondary"]:hover { background: {field_border}; }
QWidget#themed-window QPushButton[role="release"] {
    background: {field_bg}; color: {text_primary}; border: 1px solid {field_border}; padding: 0 14px; }
QWidget#themed-window QPushButton[role="release"]:hover { background: {field_border}; }
QWidget#themed-window QFrame[role="card"] {
    background: {field_bg}; border: 1px solid {field_border}; border-radius: 10px; }
QWidget#themed-window QFrame[role="separator"] { background: {field_border}; border: none; }
QWidget#themed-window QTextEdit { background: {bg}; color: {text_primary}; border: none; }
QWidget#themed-window QLineEdit {
    background: {bg}; color: {text_primary}; border: 1px solid {field_border}; border-radius: 10px; padding: 0 8px;
    font-family: "{ui_font}"; font-size: 13px;
    selection-background-color: {accent}; selection-color: {text_on_accent}; }
QWidget#themed-window QLineEdit[compact="true"] { border-radius: 8px; }
QWidget#themed-window QLineEdit:disabled { color: {text_secondary}; }
QWidget#themed-window QPlainTextEdit {
    background: {bg}; color: {text_primary}; border: 1px solid {field_border}; border-radius: 10px; padding: 4px;
    font-family: "{mono_font}"; font-size: 12px; }
QWidget#themed-window QComboBox {
    background: {bg}; color: {text_primary}; border: 1px solid {field_border}; border-radius: 8px; padding: 0 8px;
    font-family: "{ui_font}"; font-size: 12px; }
QWidget#themed-window QComboBox::drop-down { background: {field_border}; width: 24px; border: none;
    border-top-right-radius: 8px; border-bottom-right-radius: 8px; }
QWidget#themed-window QComboBox::drop-down:hover { background: {field_bg}; }
QWidget#themed-window QComboBox::down-arrow { image: url(:/quillmoor/arrow-{appearance}.png); width: 10px; height: 6px; }
QWidget#themed-window QComboBox QAbstractItemView {
    background: {field_bg}; color: {text_primary}; border: 1px solid {field_border};
    selection-background-color: {field_border}; selection-color: {text_primary}; }
QWidget#themed-window QTableView {
    background: {bg}; color: {text_primary}; border: 1px solid {field_border}; gridline-color: {field_border}; }
QWidget#themed-window QHeaderView { background: {bg}; border: none; }
QWidget#themed-window QHeaderView::section {
    background: {field_bg}; color: {text_primary}; border: none; padding: 4px 8px;
    border-right: 1px solid {field_border}; border-bottom: 1px solid {field_border}; }
QWidget#themed-window QTableCornerButton::section { background: {field_bg}; border: none; }
QWidget#themed-window QScrollArea { background: {bg}; border: none; }
QWidget#themed-window QScrollArea > QWidget > QWidget { background: {bg}; }
QWidget#themed-window QScrollBar:vertical { background: {bg}; width: 10px; margin: 0; }
QWidget#themed-window QScrollBar::handle:vertical { background: {field_border}; border-radius: 4px; min-height: 24px; }
QWidget#themed-window QScrollBar::handle:vertical:hover { background: {text_secondary}; }
QWidget#themed-window QScrollBar::add-line, QWidget#themed-window QScrollBar::sub-line { height: 0; }
QWidget#themed-window QScrollBar::add-page, QWidget#themed-window QScrollBar::sub-page { background: none; }
)";

// The sheet's text colours, with the check window's cells, each on every background it
// meets; a text colour comes here with the rule that uses it.
constexpr TextOnBackground TEXT_ON_BACKGROUND[] = {
    {"labels, check boxes, entries, text boxes, combo boxes, table cells",
     &DialogTheme::text_primary, &DialogTheme::bg},
    {"labels and check boxes on cards, secondary buttons, combo box lists, table headers",
     &DialogTheme::text_primary, &DialogTheme::field_bg},
    {"hovered secondary buttons, the combo box list's current item", &DialogTheme::text_primary,
     &DialogTheme::field_border},
    {"secondary labels, disabled check boxes and entries, the QR link, unconfigured routes",
     &DialogTheme::text_secondary, &DialogTheme::bg},
    {"secondary labels and disabled check boxes on cards, the hovered combo box arrow",
     &DialogTheme::text_secondary, &DialogTheme::field_bg},
    {"disabled buttons, the combo box arrow", &DialogTheme::text_secondary,
     &DialogTheme::field_border},
    {"buttons, selected entry text, the check box tick", &DialogTheme::text_on_accent,
     &DialogTheme::accent},
    {"hovered buttons, the hovered check box tick", &DialogTheme::text_on_accent,
     &DialogTheme::accent_hover},
    {"working routes", &DialogTheme::accent, &DialogTheme::bg},
    {"failing routes", &DialogTheme::danger, &DialogTheme::bg},
    {"hover tips", &DialogTheme::tip_text, &DialogTheme::tip_bg},
};

}  // namespace

// In the dark appearance text_on_accent and bg share colours::CANVAS, so changing that token moves
// both; in the light one they have tokens of their own. The font families keep the defaults from
// the struct.
DialogTheme::DialogTheme()
    : accent(tokens(colours::light::ACCENT, colours::ACCENT)),
      accent_hover(tokens(colours::light::ACCENT_HOVER, colours::ACCENT_HOVER)),
      text_on_accent(tokens(colours::light::ON_ACCENT, colours::CANVAS)),
      bg(tokens(colours::light::CANVAS, colours::CANVAS)),
      field_bg(tokens(colours::light::SURFACE, colours::SURFACE)),
      field_border(tokens(colours::light::HAIRLINE, colours::HAIRLINE)),
      text_primary(tokens(colours::light::INK, colours::INK)),
      text_secondary(tokens(colours::light::INK_MUTED, colours::SILVER)),
      card_bg(tokens(colours::light::SURFACE_DEEP, colours::SURFACE_LIGHT)),
      danger(tokens(colours::light::DANGER, colours::DANGER)),
      danger_hover(tokens(colours::light::DANGER_HOVER, colours::DANGER_HOVER)),
      tip_bg(same(colours::TIP)),
      tip_text(same(colours::TIP_INK)) {}

// The sheet puts family names between double quotes, so a name with a space, like the second one,
// works, but a name must not contain a double quote.
DialogTheme theme_for_platform() {
    DialogTheme theme;
    theme.ui_font_family = "Inter";
    theme.mono_font_family = "JetBrains Mono";
    return theme;
}

// The two names must match exactly; "Light" or an empty value counts as "auto". The palette is
// looked at only then.
Appearance appearance_mode_for(std::string_view setting, const QPalette& desktop) {
    if (setting == "light") return Appearance::light;
    if (setting == "dark") return Appearance::dark;
    // Lightness runs from 0 to 255 and is split in the middle: a window colour of #242424 has 36
    // and gives dark, #EBEBEB has 235 and gives light.
    return desktop.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
}

// Each colour is set for the active, inactive and disabled groups alike, since setColor gets no
// group. Roles outside the table stay unset. A text role added here also belongs in
// palette_text_on_bases, which promises to list them all.
QPalette base_palette(Appearance mode) {
    struct Role {
        QPalette::ColorRole role;
        const char* dark;
        const char* light;
    };
    // Mind the column order: dark comes before light here, the reverse of tokens() and ColourPair.
    static constexpr Role roles[] = {
        {QPalette::Window, "#242424", "#EBEBEB"},
        {QPalette::WindowText, "#DCE4EE", "#1A1A1A"},
        {QPalette::Base, "#1D1E1E", "#F9F9FA"},
        {QPalette::AlternateBase, "#2B2B2B", "#DBDBDB"},
        {QPalette::Text, "#DCE4EE", "#1A1A1A"},
        {QPalette::Button, "#343638", "#D9D9D9"},
        {QPalette::ButtonText, "#DCE4EE", "#1A1A1A"},
        {QPalette::PlaceholderText, "#8E8E93", "#6E6E73"},
        {QPalette::Highlight, "#1F6AA5", "#1F6AA5"},
        {QPalette::HighlightedText, "#FFFFFF", "#FFFFFF"},
    };
    QPalette palette;
    for (const Role& r : roles)
        palette.setColor(r.role, QColor(mode == Appearance::dark ? r.dark : r.light));
    return palette;
}

std::span<const PaletteTextOnBase> palette_text_on_bases() {
    // Static, because the returned span only points at the array; a local one would be gone when
    // the caller reads it.
    static constexpr PaletteTextOnBase texts[] = {
        {"window text", QPalette::WindowText, QPalette::Window},
        {"text", QPalette::Text, QPalette::Base},
        {"text on alternate rows", QPalette::Text, QPalette::AlternateBase},
        {"button text", QPalette::ButtonText, QPalette::Button},
        {"placeholder text", QPalette::PlaceholderText, QPalette::Base},
        {"selected text", QPalette::HighlightedText, QPalette::Highlight},
    };
    return texts;
}

// Changes the palette and the mode but no style sheet: themed windows already open keep their old
// colours until set_live_appearance runs. The keeper's filter does not step in, as it ignores
// changes made by apply.
void apply_appearance(std::string_view setting) {
    appearance_keeper().apply(setting);
}

void apply_first_appearance(std::string_view setting) {
    // The keeper's existence is the sign that an appearance was applied, since only
    // apply_appearance creates one. The functions that merely read the appearance must therefore
    // not create it.
    if (!AppearanceKeeper::of_application()) apply_appearance(setting);
}

// The order matters: window_style_sheet takes its colours from the mode in force, so a sheet built
// before the apply would carry the old ones. One sheet serves all windows, so each ends up with
// theme_for_platform's look, whatever theme create_toplevel was given. Windows are recognised by
// the object name set there.
void set_live_appearance(std::string_view setting) {
    apply_appearance(setting);
    const QString sheet = window_style_sheet(theme_for_platform());
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == "themed-window") window->setStyleSheet(sheet);
}

Appearance current_appearance() {
    const AppearanceKeeper* keeper = AppearanceKeeper::of_application();
    // Dark is also the keeper's own starting mode, so the answer is the same just before and just
    // after it is made.
    return keeper ? keeper->mode() : Appearance::dark;
}

std::string appearance_setting() {
    const AppearanceKeeper* keeper = AppearanceKeeper::of_application();
    return keeper ? keeper->setting() : "dark";
}

// The mode is read at the time of the call; a QColor kept by the caller does not follow a later
// switch and has to be asked for again.
QColor colour(const ColourPair& pair) {
    return QColor(pair.in(current_appearance()));
}

// A 540 × 500 window on a 1920 × 1080 screen gets (690, 290). A window larger than the screen gets
// a negative origin, so that it sticks out on both sides.
QPoint centered_origin(QSize screen, QSize window) {
    const auto origin = [](int outer, int inner) {
        // Dividing by 2.0 and flooring rounds down below zero too: 575 outside and 580 inside give
        // -2.5 and so -3, where integer division would give -2.
        return static_cast<int>(std::floor((outer - inner) / 2.0));
    };
    return {origin(screen.width(), window.width()), origin(screen.height(), window.height())};
}

void center_geometry(QWidget* window, int width, int height) {
    // A window without a screen falls back to the primary one; if there is none either, the origin
    // is (0, 0) and the size is still set.
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const QSize size(width, height);
    const QPoint origin = screen ? centered_origin(screen->size(), size) : QPoint(0, 0);
    window->setGeometry(QRect(origin, size));
}

// The window has no parent and is returned hidden. The theme is used only for the first sheet and
// is not kept.
QWidget* create_toplevel(const QString& title, QSize size, const DialogTheme& theme, bool topmost,
                         AfterCreate after_create) {
    auto* window = new QWidget(nullptr, Qt::Window);
    // The sheet's rules all start from this name and set_live_appearance searches for it: under
    // another name the window would stay unstyled.
    window->setObjectName("themed-window");
    // Closing deletes the window with its children, so a pointer the caller keeps is good only
    // until then.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->setFixedSize(size);
    center_geometry(window, size.width(), size.height());
    window->setStyleSheet(window_style_sheet(theme));
    // Done before the window is first shown, because changing a window flag hides a visible
    // window.
    if (topmost) window->setWindowFlag(Qt::WindowStaysOnTopHint);
    if (after_create) {
        // The timer is the window's child: a window deleted earlier takes it along,
        // so after_create never meets a window that is gone.
        auto* timer = new QTimer(window);
        // Without this the timer would call after_create again every 300 ms.
        timer->setSingleShot(true);
        QObject::connect(
            timer, &QTimer::timeout, window,
            [window, after_create = std::move(after_create)] { after_create(window); });
        // The time counts from here, not from when the window is shown, and the call comes from
        // the event loop, so never before create_toplevel has returned.
        timer->start(300);
    }
    return window;
}

// Call it once for each window: the layout installs itself on the window, and a widget takes only
// one. The window owns the frame, which comes without a layout of its own. A 540 × 500 window with
// padding 28 and 24 leaves a frame of 484 × 452.
QFrame* main_content_frame(QWidget* window, int padx, int pady) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(padx, pady, padx, pady);
    auto* frame = new QFrame(window);
    // The sheet's QFrame#content-frame rule depends on this name.
    frame->setObjectName("content-frame");
    layout->addWidget(frame);
    return frame;
}

std::span<const TextOnBackground> text_on_backgrounds() {
    // The table has static storage, so the span stays good for the whole run.
    return TEXT_ON_BACKGROUND;
}

// Fills WINDOW_SHEET's placeholders by plain text replacement. The sheet is a snapshot of the
// appearance at the time of the call, for the colours and for the image names alike.
QString window_style_sheet(const DialogTheme& theme) {
    QString sheet = QString::fromLatin1(WINDOW_SHEET);
    // The braces are part of the searched text, so {accent} does not touch {accent_hover} and the
    // order of the table is free. The sheet's own rule braces never enclose just a bare name, so
    // they stay. name() writes the colour as #rrggbb, without any transparency.
    for (const auto& token : SHEET_TOKENS)
        sheet.replace(QString("{%1}").arg(token.name), colour(theme.*token.pair).name());
    // {appearance} ends up inside resource names, as in check-light.png, so both images of each
    // mark must exist under exactly these two words.
    return sheet.replace("{ui_font}", theme.ui_font_family)
        .replace("{mono_font}", theme.mono_font_family)
        .replace("{appearance}", current_appearance() == Appearance::light ? "light" : "dark");
}

}  // namespace quillmoor
