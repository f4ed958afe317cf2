/*
 * Checks window placement, the theme's colours and contrast, the switch between light and dark,
 * and the life of windows and hover tips. Colours from the theme table, the style sheet, the drawn
 * marks and the palettes of live widgets are compared with one another, so a change made in one
 * place alone shows up. The appearance in force is shared by the whole process: tests that depend
 * on it call apply_appearance themselves and do not put it back. Timed behaviour is watched by
 * running the event loop through QTest.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "hover_tooltip.hpp"
#include "theme.hpp"
#include "ui_fixture.hpp"

namespace quillmoor::test {
namespace {

// The spare room is halved on each axis and rounded towards minus infinity. That differs from C++
// integer division only when it is odd and negative: 400 - 481 = -81 gives -41, not -40. A window
// larger than the screen gets a negative origin and is not clamped to 0.
TEST(CenterGeometry, OriginIsRoundedDownHalfOfTheSpareRoom) {
    const struct {
        QSize screen, window;
        QPoint origin;
    } cases[] = {
        {{1920, 1080}, {480, 580}, {720, 250}}, {{1920, 1080}, {540, 500}, {690, 290}},
        {{1366, 768}, {481, 581}, {442, 93}},   {{400, 300}, {480, 580}, {-40, -140}},
        {{400, 300}, {481, 581}, {-41, -141}},
    };
    for (const auto& c : cases) EXPECT_EQ(centered_origin(c.screen, c.window), c.origin);
}

TEST(CenterGeometry, WindowGetsSizeAndCentreOfItsScreen) {
    QWidget window;
    center_geometry(&window, 480, 580);
    EXPECT_EQ(window.geometry(),
              QRect(centered_origin(window.screen()->size(), {480, 580}), QSize(480, 580)));
}

// WCAG 2.1's relative luminance of an sRGB colour.
double relative_luminance(const QColor& colour) {
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

// WCAG 2.1's contrast ratio, from 1 (the same) to 21 (black on white).
double contrast_ratio(const QColor& a, const QColor& b) {
    // The braces matter: the initializer-list form of std::minmax returns its pair by value, while
    // the two-argument form would return references to temporaries that are gone by the next line.
    // Sorting makes the order of a and b irrelevant.
    const auto [darker, lighter] = std::minmax({relative_luminance(a), relative_luminance(b)});
    return (lighter + 0.05) / (darker + 0.05);
}

// WCAG's AA minimum for text of normal size.
constexpr double READABLE_CONTRAST = 4.5;
constexpr Appearance APPEARANCES[] = {Appearance::light, Appearance::dark};

const char* name_of(Appearance mode) {
    return mode == Appearance::light ? "light" : "dark";
}

TEST(Contrast, RatioIsWcagsOne) {
    EXPECT_DOUBLE_EQ(contrast_ratio(Qt::black, Qt::white), 21.0);
    EXPECT_DOUBLE_EQ(contrast_ratio(Qt::white, Qt::black), 21.0);
    EXPECT_DOUBLE_EQ(contrast_ratio(QColor("#7ED3A4"), QColor("#7ED3A4")), 1.0);
    // Grey 0x77 has a luminance of about 0.184, so 1.05 / 0.234 gives about 4.48, just under
    // READABLE_CONTRAST.
    EXPECT_NEAR(contrast_ratio(QColor("#777777"), Qt::white), 4.48, 0.005);
    EXPECT_NEAR(contrast_ratio(QColor("#FFFFFF"), QColor("#7ED3A4")), 1.79, 0.005);
}

TEST(Contrast, EveryThemeTextStandsOutFromItsBackground) {
    const DialogTheme theme;
    for (const Appearance mode : APPEARANCES)
        for (const TextOnBackground& pair : text_on_backgrounds()) {
            const QString text = (theme.*pair.text).in(mode);
            const QString background = (theme.*pair.background).in(mode);
            EXPECT_GE(contrast_ratio(QColor(text), QColor(background)), READABLE_CONTRAST)
                << name_of(mode) << ": " << pair.where << ", " << text.toStdString() << " on "
                << background.toStdString();
        }
}

TEST(Contrast, EveryBasePaletteTextStandsOutFromItsBase) {
    for (const Appearance mode : APPEARANCES) {
        const QPalette palette = base_palette(mode);
        for (const PaletteTextOnBase& pair : palette_text_on_bases())
            EXPECT_GE(contrast_ratio(palette.color(pair.text), palette.color(pair.base)),
                      READABLE_CONTRAST)
                << name_of(mode) << ": " << pair.where;
    }
}

// The text colours the style sheet names, each once.
std::set<QString> sheet_text_colours(const QString& sheet) {
    // The character before the property name decides. In "background-color: #fff" a hyphen stands
    // before "color", which is neither white space, { nor ;, so there is no match;
    // "selection-color: #fff" matches through the optional prefix. Colours not written with # are
    // not found.
    static const QRegularExpression text_colour(R"((?:^|[\s{;])(?:selection-)?color:\s*(#\w+))");
    std::set<QString> found;
    for (const auto& match : text_colour.globalMatch(sheet)) found.insert(match.captured(1));
    return found;
}

TEST(Contrast, EveryTextColourOfTheStyleSheetIsInTheTable) {
    const DialogTheme theme = theme_for_platform();
    for (const Appearance mode : APPEARANCES) {
        // colour() takes no mode and goes by the appearance in force, so this has to come before
        // the table and the style sheet are read.
        apply_appearance(name_of(mode));
        std::set<QString> in_table;
        for (const TextOnBackground& pair : text_on_backgrounds())
            in_table.insert(colour(theme.*pair.text).name());
        // The sets are compared as text, and QColor::name() gives lower-case #rrggbb, so a colour
        // the sheet spells in capitals or as #fff would count as missing from the table.
        const std::set<QString> in_sheet = sheet_text_colours(window_style_sheet(theme));
        // Guards the loop below, which would pass without checking anything if the pattern stopped
        // matching and the set were empty.
        EXPECT_GE(in_sheet.size(), 4u);
        for (const QString& text : in_sheet)
            EXPECT_TRUE(in_table.contains(text)) << name_of(mode) << ": " << text.toStdString();
    }
}

// The opaque pixels of the mark the style sheet draws under `url_prefix`.
std::set<QRgb> mark_colours(const QString& sheet, const QString& url_prefix) {
    const QRegularExpression url(QString(R"(url\((%1[^)]*)\))").arg(url_prefix));
    const QImage image(url.match(sheet).captured(1));
    EXPECT_FALSE(image.isNull()) << url_prefix.toStdString();
    std::set<QRgb> colours;
    // Half-transparent edge pixels count too, with alpha forced to 255, so a smooth edge in the
    // same ink adds no second colour. A null image has size 0 and leaves the set empty.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) colours.insert(image.pixel(x, y) | 0xFF000000u);
    return colours;
}

TEST(Marks, TickAndArrowAreDrawnInTheirTokens) {
    const DialogTheme theme;
    for (const Appearance mode : APPEARANCES) {
        apply_appearance(name_of(mode));
        const QString sheet = window_style_sheet(theme);
        EXPECT_EQ(mark_colours(sheet, ":/quillmoor/check"),
                  std::set<QRgb>{colour(theme.text_on_accent).rgb()})
            << name_of(mode);
        EXPECT_EQ(mark_colours(sheet, ":/quillmoor/arrow"),
                  std::set<QRgb>{colour(theme.text_secondary).rgb()})
            << name_of(mode);
    }
}

TEST(Appearance, LightHasLightSurfacesAndDarkInkAndDarkTheOpposite) {
    const DialogTheme theme;
    for (const ColourPair DialogTheme::*surface :
         {&DialogTheme::bg, &DialogTheme::field_bg, &DialogTheme::field_border}) {
        EXPECT_GT(QColor((theme.*surface).light).lightness(), 192);
        EXPECT_LT(QColor((theme.*surface).dark).lightness(), 64);
    }
    for (const ColourPair DialogTheme::*ink :
         {&DialogTheme::text_primary, &DialogTheme::text_secondary}) {
        EXPECT_LT(QColor((theme.*ink).light).lightness(), 128);
        EXPECT_GT(QColor((theme.*ink).dark).lightness(), 128);
    }
}

QPalette desktop_with_window(const char* window) {
    QPalette desktop;
    desktop.setColor(QPalette::Window, QColor(window));
    return desktop;
}

// The border lies between #7F7F7F, lightness 127 and dark, and #808080, lightness 128 and light.
// The first two rows set a chosen appearance against the opposite desktop, and the choice wins.
// The last two show that an empty or differently capitalised setting acts like auto.
TEST(Appearance, AutoFollowsTheLightnessOfTheDesktopsWindowColour) {
    const struct {
        const char* setting;
        const char* desktop_window;
        Appearance mode;
    } cases[] = {
        {"light", "#202020", Appearance::light}, {"dark", "#F0F0F0", Appearance::dark},
        {"auto", "#202020", Appearance::dark},   {"auto", "#F0F0F0", Appearance::light},
        {"auto", "#7F7F7F", Appearance::dark},   {"auto", "#808080", Appearance::light},
        {"", "#202020", Appearance::dark},       {"Light", "#202020", Appearance::dark},
    };
    for (const auto& c : cases)
        EXPECT_EQ(appearance_mode_for(c.setting, desktop_with_window(c.desktop_window)), c.mode)
            << c.setting << " on " << c.desktop_window;
}

// The offscreen platform's desktop is light.
TEST(Appearance, AutoAtStartOnALightDesktopIsLightWhateverWasInForce) {
    // Dark goes first so that the application's own palette is dark when auto is resolved; reading
    // that palette instead of the desktop's would give dark.
    apply_appearance("dark");
    apply_appearance("auto");
    EXPECT_EQ(current_appearance(), Appearance::light);
    EXPECT_EQ(appearance_setting(), "auto");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              base_palette(Appearance::light).color(QPalette::Window));
}

// A themed window with a label, a secondary label and a content frame, shown.
QWidget* themed_window() {
    QWidget* window = create_toplevel("t", {200, 100}, theme_for_platform(), false);
    QFrame* frame = main_content_frame(window, 4, 4);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(new QLabel("primary", frame));
    auto* secondary = new QLabel("secondary", frame);
    secondary->setProperty("role", "secondary");
    layout->addWidget(secondary);
    window->show();
    return window;
}

// The colours a window's parts show, as its style sheet gives them.
void expect_window_in(const QWidget& window, Appearance mode) {
    const DialogTheme theme;
    const auto labels = window.findChildren<QLabel*>();
    // Guards the two indexes below. findChildren lists siblings in the order they were made, so 0
    // is the primary label and 1 the secondary. A failure leaves this helper only; the calling
    // test runs on.
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(window.palette().color(QPalette::Window), QColor(theme.bg.in(mode)));
    EXPECT_EQ(window.findChild<QFrame*>("content-frame")->palette().color(QPalette::Window),
              QColor(theme.bg.in(mode)));
    EXPECT_EQ(labels[0]->palette().color(QPalette::WindowText),
              QColor(theme.text_primary.in(mode)));
    EXPECT_EQ(labels[1]->palette().color(QPalette::WindowText),
              QColor(theme.text_secondary.in(mode)));
}

TEST(Appearance, LiveSwitchRecoloursOpenWindows) {
    apply_appearance("dark");
    const std::unique_ptr<QWidget> window(themed_window());
    expect_window_in(*window, Appearance::dark);
    set_live_appearance("light");
    expect_window_in(*window, Appearance::light);
    set_live_appearance("dark");
    expect_window_in(*window, Appearance::dark);
}

TEST(Appearance, PaletteChangeWithAutoInForceRethemesOpenWindows) {
    apply_appearance("dark");
    const std::unique_ptr<QWidget> window(themed_window());
    // apply_appearance is for the start, before any window: it leaves open ones as they are.
    apply_appearance("auto");
    expect_window_in(*window, Appearance::dark);
    // The desktop sets a palette of its own; the desktop's colours are light offscreen.
    QApplication::setPalette(desktop_with_window("#303030"));
    // #303030 by itself would mean dark. Light shows that auto asks the desktop again and does not
    // go by the palette just set, which the base palette then replaces.
    EXPECT_EQ(current_appearance(), Appearance::light);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              base_palette(Appearance::light).color(QPalette::Window));
    expect_window_in(*window, Appearance::light);
}

TEST(Appearance, PaletteChangeLeavesAChosenAppearanceInForce) {
    apply_appearance("dark");
    const std::unique_ptr<QWidget> window(themed_window());
    QApplication::setPalette(desktop_with_window("#F0F0F0"));
    EXPECT_EQ(current_appearance(), Appearance::dark);
    EXPECT_EQ(appearance_setting(), "dark");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              base_palette(Appearance::dark).color(QPalette::Window));
    expect_window_in(*window, Appearance::dark);
}

TEST(CreateToplevel, AfterCreateRunsOnceTheWindowHasLived300ms) {
    int calls = 0;
    // The test never calls show(), so the delay has to run from creation. No call right after
    // creation shows that the callback is left to the event loop.
    QWidget* window =
        create_toplevel("t", {200, 100}, DialogTheme(), true, [&](QWidget*) { ++calls; });
    EXPECT_EQ(window->size(), QSize(200, 100));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 2000));
    delete window;
}

TEST(CreateToplevel, WindowClosedWithin300msNeverRunsAfterCreate) {
    bool called = false;
    QPointer<QWidget> window =
        create_toplevel("t", {200, 100}, DialogTheme(), true, [&](QWidget*) { called = true; });
    window->show();
    QTest::qWait(100);
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }));
    // The 100 ms before closing and these 300 ms together pass the moment the callback was due, so
    // a timer that outlived the window would set the flag.
    QTest::qWait(300);
    EXPECT_FALSE(called);
}

// Holds a shown window with one button and a HoverTooltip on it. The button is a child of window_
// and is deleted with it, or earlier by a test, in which case Qt takes it off its parent's list
// first. The tooltip goes with the button, so the fixture deletes neither.
class TooltipTest : public ::testing::Test {
protected:
    TooltipTest() {
        window_.resize(300, 200);
        button_ = new QPushButton("help", &window_);
        button_->setGeometry(40, 50, 80, 30);
        window_.show();
        tooltip_ = new HoverTooltip(button_, "Helpful words", 450);
    }

    void send(QEvent::Type type) {
        // A press needs a real mouse event, since Qt's widgets cast events of this type to
        // QMouseEvent. The release keeps the button from staying held down.
        if (type == QEvent::MouseButtonPress) {
            QTest::mousePress(button_, Qt::LeftButton);
            QTest::mouseRelease(button_, Qt::LeftButton);
            return;
        }
        QEvent event(type);
        QApplication::sendEvent(button_, &event);
    }

    // Counts by object name across the whole application and not through tooltip_, so a tip the
    // tooltip has lost track of is still found.
    static int tip_windows() {
        int count = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "hover-tip") ++count;
        return count;
    }

    QWidget window_;
    QPushButton* button_;
    HoverTooltip* tooltip_;
};

TEST_F(TooltipTest, RestingPointerShowsOneTipJustBelowTheWidget) {
    send(QEvent::Enter);
    EXPECT_TRUE(tooltip_->pending());
    EXPECT_EQ(tooltip_->tip(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tooltip_->tip() != nullptr; }, 2000));
    EXPECT_EQ(tooltip_->tip()->text(), "Helpful words");
    // The tip starts 12 pixels in from the button's left edge and 4 below its bottom: with a
    // height of 30 that is (12, 34) in the button, or (52, 84) in the window.
    EXPECT_EQ(tooltip_->tip()->pos(), button_->mapToGlobal(QPoint(12, button_->height() + 4)));
    send(QEvent::Enter);
    QTest::qWait(600);
    EXPECT_EQ(tip_windows(), 1);
}

TEST_F(TooltipTest, LeavingOrClickingCancelsAPendingTip) {
    for (const QEvent::Type ending : {QEvent::Leave, QEvent::MouseButtonPress}) {
        send(QEvent::Enter);
        send(ending);
        EXPECT_FALSE(tooltip_->pending()) << ending;
    }
    QTest::qWait(600);
    EXPECT_EQ(tip_windows(), 0);
}

TEST_F(TooltipTest, LeavingOrClickingHidesAShownTip) {
    for (const QEvent::Type ending : {QEvent::Leave, QEvent::MouseButtonPress}) {
        send(QEvent::Enter);
        ASSERT_TRUE(QTest::qWaitFor([&] { return tooltip_->tip() != nullptr; }, 2000));
        send(ending);
        EXPECT_EQ(tooltip_->tip(), nullptr) << ending;
        // Stricter than the check above: topLevelWidgets() lists hidden windows too, so a tip
        // hidden but not destroyed would be counted.
        EXPECT_EQ(tip_windows(), 0) << ending;
    }
}

TEST_F(TooltipTest, DestroyedWidgetTakesItsPendingTipAlong) {
    // tooltip_ dangles once the button is deleted, so a QPointer taken beforehand watches for the
    // tooltip's end.
    QPointer<HoverTooltip> tooltip = tooltip_;
    send(QEvent::Enter);
    delete button_;
    EXPECT_TRUE(tooltip.isNull());
    QTest::qWait(600);
    EXPECT_EQ(tip_windows(), 0);
}

}  // namespace
}  // namespace quillmoor::test
