#include <memory>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "hover_tooltip.hpp"
#include "theme.hpp"
#include "ui_fixture.hpp"

namespace quillmoor::test {
namespace {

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

TEST(Appearance, OnlyLightIsLight) {
    const std::pair<const char*, Appearance> cases[] = {
        {"light", Appearance::light}, {"dark", Appearance::dark},  {"auto", Appearance::dark},
        {"", Appearance::dark},       {"Light", Appearance::dark},
    };
    for (const auto& [setting, mode] : cases)
        EXPECT_EQ(appearance_mode_for(setting), mode) << setting;
}

TEST(Appearance, LightModeChangesOnlySecondaryText) {
    const DialogTheme theme = theme_for_platform();
    apply_appearance("light");
    const QColor light_primary = colour(theme.text_primary),
                 light_secondary = colour(theme.text_secondary);
    const QColor light_bg = colour(theme.bg);
    apply_appearance("auto");
    EXPECT_EQ(current_appearance(), Appearance::dark);
    EXPECT_EQ(colour(theme.text_primary), light_primary);
    EXPECT_EQ(colour(theme.bg), light_bg);
    EXPECT_EQ(light_secondary, QColor("#8E8E93"));
    EXPECT_EQ(colour(theme.text_secondary), QColor("#C8C8CC"));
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

TEST(CreateToplevel, AfterCreateRunsOnceTheWindowHasLived300ms) {
    int calls = 0;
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
    QTest::qWait(300);
    EXPECT_FALSE(called);
}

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
        if (type == QEvent::MouseButtonPress) {
            QTest::mousePress(button_, Qt::LeftButton);
            QTest::mouseRelease(button_, Qt::LeftButton);
            return;
        }
        QEvent event(type);
        QApplication::sendEvent(button_, &event);
    }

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
        EXPECT_EQ(tip_windows(), 0) << ending;
    }
}

TEST_F(TooltipTest, DestroyedWidgetTakesItsPendingTipAlong) {
    QPointer<HoverTooltip> tooltip = tooltip_;
    send(QEvent::Enter);
    delete button_;
    EXPECT_TRUE(tooltip.isNull());
    QTest::qWait(600);
    EXPECT_EQ(tip_windows(), 0);
}

}  // namespace
}  // namespace quillmoor::test
