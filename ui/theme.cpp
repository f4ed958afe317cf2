#include "theme.hpp"

#include <cmath>
#include <optional>

#include <QApplication>
#include <QFrame>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>

#include "branding.hpp"

namespace quillmoor {

namespace {

QString q(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

ColourPair same(std::string_view token) {
    return {q(token), q(token)};
}

// The appearance in force is kept on the application, beside the palette it chose.
constexpr const char* APPEARANCE_PROPERTY = "quillmoor-appearance";

std::optional<Appearance> chosen_appearance() {
    const QObject* app = QCoreApplication::instance();
    const QVariant value = app ? app->property(APPEARANCE_PROPERTY) : QVariant();
    if (!value.isValid()) return std::nullopt;
    return static_cast<Appearance>(value.toInt());
}

// What the theme leaves uncoloured: menus, message boxes, scroll bars. A blue
// highlight on a dark or light base.
QPalette base_palette(Appearance mode) {
    struct Role {
        QPalette::ColorRole role;
        const char* dark;
        const char* light;
    };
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

// The desktop's palette, kept before the first appearance replaces it.
const QPalette& desktop_palette() {
    static const QPalette palette = QApplication::palette();
    return palette;
}

void set_appearance(Appearance mode) {
    desktop_palette();
    qApp->setProperty(APPEARANCE_PROPERTY, static_cast<int>(mode));
    if (auto* style = QStyleFactory::create("Fusion")) QApplication::setStyle(style);
    QApplication::setPalette(base_palette(mode));
}

}  // namespace

DialogTheme::DialogTheme()
    : accent(same(colours::ACCENT)),
      accent_hover(same(colours::ACCENT_HOVER)),
      bg(same(colours::CANVAS)),
      field_bg(same(colours::SURFACE)),
      field_border(same(colours::HAIRLINE)),
      text_primary(same(colours::INK)),
      text_secondary{q(colours::INK_MUTED), q(colours::SILVER)},
      card_bg(same(colours::SURFACE_LIGHT)),
      danger(same(colours::DANGER)),
      danger_hover(same(colours::DANGER_HOVER)) {}

DialogTheme theme_for_platform() {
    DialogTheme theme;
    theme.ui_font_family = "Inter";
    theme.mono_font_family = "JetBrains Mono";
    return theme;
}

Appearance appearance_mode_for(std::string_view setting) {
    return setting == "light" ? Appearance::light : Appearance::dark;
}

void apply_appearance(std::string_view setting) {
    set_appearance(appearance_mode_for(setting));
}

void apply_first_appearance(std::string_view setting) {
    if (!chosen_appearance()) apply_appearance(setting);
}

void set_live_appearance(std::string_view setting) {
    const bool desktop_is_dark = desktop_palette().color(QPalette::Window).lightness() < 128;
    const Appearance mode = setting == "auto"
                                ? (desktop_is_dark ? Appearance::dark : Appearance::light)
                                : appearance_mode_for(setting);
    set_appearance(mode);
    const QString sheet = window_style_sheet(theme_for_platform());
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == "themed-window") window->setStyleSheet(sheet);
}

Appearance current_appearance() {
    return chosen_appearance().value_or(Appearance::dark);
}

QColor colour(const ColourPair& pair) {
    return QColor(pair.in(current_appearance()));
}

QPoint centered_origin(QSize screen, QSize window) {
    const auto origin = [](int outer, int inner) {
        return static_cast<int>(std::floor((outer - inner) / 2.0));
    };
    return {origin(screen.width(), window.width()), origin(screen.height(), window.height())};
}

void center_geometry(QWidget* window, int width, int height) {
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const QSize size(width, height);
    const QPoint origin = screen ? centered_origin(screen->size(), size) : QPoint(0, 0);
    window->setGeometry(QRect(origin, size));
}

QWidget* create_toplevel(const QString& title, QSize size, const DialogTheme& theme, bool topmost,
                         AfterCreate after_create) {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setObjectName("themed-window");
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->setFixedSize(size);
    center_geometry(window, size.width(), size.height());
    window->setStyleSheet(window_style_sheet(theme));
    if (topmost) window->setWindowFlag(Qt::WindowStaysOnTopHint);
    if (after_create) {
        // The timer is the window's child: a window deleted earlier takes it along,
        // so after_create never meets a window that is gone.
        auto* timer = new QTimer(window);
        timer->setSingleShot(true);
        QObject::connect(
            timer, &QTimer::timeout, window,
            [window, after_create = std::move(after_create)] { after_create(window); });
        timer->start(300);
    }
    return window;
}

QFrame* main_content_frame(QWidget* window, const DialogTheme& theme, int padx, int pady) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(padx, pady, padx, pady);
    auto* frame = new QFrame(window);
    frame->setObjectName("content-frame");
    frame->setStyleSheet(QString("QFrame#content-frame { background: %1; border: none; }")
                             .arg(colour(theme.bg).name()));
    layout->addWidget(frame);
    return frame;
}

QString window_style_sheet(const DialogTheme& theme) {
    const auto c = [](const ColourPair& pair) { return colour(pair).name(); };
    // Placeholders: %1 bg, %2 text_primary, %3 text_secondary, %4 field_border, %5 accent,
    // %6 accent_hover, %7 ui font, %8 field_bg, %9 mono font.
    return QString(R"(
QWidget#themed-window { background: %1; }
QWidget#themed-window QLabel { color: %2; background: transparent; }
QWidget#themed-window QLabel[role="secondary"] { color: %3; }
QWidget#themed-window QCheckBox { color: %2; spacing: 8px; font-family: "%7"; font-size: 13px; }
QWidget#themed-window QCheckBox::indicator {
    width: 16px; height: 16px; border: 2px solid %4; border-radius: 6px; background: %1; }
QWidget#themed-window QCheckBox::indicator:hover { border-color: %6; }
QWidget#themed-window QCheckBox::indicator:checked {
    background: %5; border-color: %5; image: url(:/quillmoor/check.png); }
QWidget#themed-window QCheckBox::indicator:checked:hover { background: %6; border-color: %6; }
QWidget#themed-window QCheckBox:disabled { color: %3; }
QWidget#themed-window QPushButton {
    background: %5; color: #ffffff; border: 1px solid %4; border-radius: 8px; }
QWidget#themed-window QPushButton:hover { background: %6; }
QWidget#themed-window QPushButton:disabled { background: %4; color: %3; }
QWidget#themed-window QPushButton[role="primary"] { border: none; border-radius: 10px; }
QWidget#themed-window QPushButton[role="donate"] { border: none; }
QWidget#themed-window QPushButton[role="square"] { border-radius: 10px; }
QWidget#themed-window QPushButton[role="secondary"] {
    background: %8; color: %2; border: 1px solid %4; border-radius: 10px; }
QWidget#themed-window QPushButton[role="secondary"]:hover { background: %4; }
QWidget#themed-window QPushButton[role="release"] {
    background: %8; color: %2; border: 1px solid %4; padding: 0 14px; }
QWidget#themed-window QPushButton[role="release"]:hover { background: %4; }
QWidget#themed-window QFrame[role="card"] {
    background: %8; border: 1px solid %4; border-radius: 10px; }
QWidget#themed-window QFrame[role="separator"] { background: %4; border: none; }
QWidget#themed-window QTextEdit { background: %1; color: %2; border: none; }
QWidget#themed-window QLineEdit {
    background: %1; color: %2; border: 1px solid %4; border-radius: 10px; padding: 0 8px;
    font-family: "%7"; font-size: 13px; selection-background-color: %5; }
QWidget#themed-window QLineEdit[compact="true"] { border-radius: 8px; }
QWidget#themed-window QLineEdit:disabled { color: %3; }
QWidget#themed-window QPlainTextEdit {
    background: %1; color: %2; border: 1px solid %4; border-radius: 10px; padding: 4px;
    font-family: "%9"; font-size: 12px; }
QWidget#themed-window QComboBox {
    background: %1; color: %2; border: 1px solid %4; border-radius: 8px; padding: 0 8px;
    font-family: "%7"; font-size: 12px; }
QWidget#themed-window QComboBox::drop-down { background: %4; width: 24px; border: none;
    border-top-right-radius: 8px; border-bottom-right-radius: 8px; }
QWidget#themed-window QComboBox::drop-down:hover { background: %3; }
QWidget#themed-window QComboBox::down-arrow { image: url(:/quillmoor/arrow.png); width: 10px; height: 6px; }
QWidget#themed-window QComboBox QAbstractItemView {
    background: %8; color: %2; border: 1px solid %4; selection-background-color: %4; }
QWidget#themed-window QScrollArea { background: %1; border: none; }
QWidget#themed-window QScrollArea > QWidget > QWidget { background: %1; }
QWidget#themed-window QScrollBar:vertical { background: %1; width: 10px; margin: 0; }
QWidget#themed-window QScrollBar::handle:vertical { background: %4; border-radius: 4px; min-height: 24px; }
QWidget#themed-window QScrollBar::handle:vertical:hover { background: %3; }
QWidget#themed-window QScrollBar::add-line, QWidget#themed-window QScrollBar::sub-line { height: 0; }
QWidget#themed-window QScrollBar::add-page, QWidget#themed-window QScrollBar::sub-page { background: none; }
)")
        .arg(c(theme.bg), c(theme.text_primary), c(theme.text_secondary), c(theme.field_border),
             c(theme.accent), c(theme.accent_hover), theme.ui_font_family, c(theme.field_bg),
             theme.mono_font_family);
}

}  // namespace quillmoor
