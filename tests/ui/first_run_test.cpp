/*
 * Drives the first-run window with simulated clicks and keys, then checks the text it showed, the
 * marker file it left and what followed its end. A test hands `show_and` an action; a timer runs
 * that action from the event loop while `show_first_run` is still in progress, so one thread can
 * both wait for the window and finish it. Results are read afterwards from the marker path, the
 * clipboard and the recorded message boxes. The marker has to be absent for the window to appear,
 * so tests that loop remove it before the next pass.
 */
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <filesystem>

#include "first_run_driver.hpp"
#include "live_config.hpp"
#include "theme.hpp"
#include "ui_fixture.hpp"

namespace quillmoor::test {
namespace {

const std::string SECRET = "0123456789abcdef0123456789abcdef";
// Built from `SECRET`, so it must stay below it: globals in one source file are initialised in
// order of definition. The link puts "dd" before the secret, while the settings and the
// instructions show the secret without it.
const std::string LINK = "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET;

// Recognises the window by its start button, so the check does not depend on a translated title.
// Hidden windows are skipped, and null means that none is on screen.
QWidget* first_run_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->findChild<QPushButton*>("first-run-start")) return w;
    return nullptr;
}

class FirstRunTest : public TrayTest {
protected:
    // Host, port and secret have to agree with `LINK`, which the tests compare with the clipboard
    // and the instructions.
    FirstRunTest()
        : TrayTest(TraySettings::from_json(
              {{"host", "127.0.0.1"}, {"port", 1443}, {"secret", SECRET}, {"language", "en"}})) {}

    // Shows the window and, once it is up, lets `act` finish it; returns the window's text.
    std::string show_and(const std::function<void(QWidget*)>& act,
                         PopulateFirstRun populate = populate_first_run_window) {
        std::string text;
        // Local on purpose: the callback refers to `text` and `act`, and the timer dies with this
        // call. If no window ever appears, `act` never runs and the returned text is empty.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (QWidget* window = first_run_window()) {
                // Stopped before `act`, which may run events itself; another tick would then call
                // `act` a second time. The text is also read first, because `act` normally closes
                // the window and its widgets may go with it.
                poll.stop();
                text = window->findChild<QTextEdit*>("first-run-instructions")
                           ->toPlainText()
                           .toStdString();
                act(window);
            }
        });
        // Has to be running before `show_first_run`, since the window is answered during that
        // call.
        poll.start(10);
        show_first_run(
            gui_, paths_, config_, texts_, [this] { tray_.on_open_in_telegram(); }, populate);
        // Runs what closing the window left in the queue before the caller checks the results.
        QApplication::processEvents();
        return text;
    }

    static void untick(QWidget* window) {
        window->findChild<QCheckBox*>("first-run-open-now")->setChecked(false);
    }
    static void press_start(QWidget* window) {
        QTest::mouseClick(window->findChild<QPushButton*>("first-run-start"), Qt::LeftButton);
    }

    bool marker() const { return std::filesystem::exists(paths_.first_run_marker()); }
};

TEST_F(FirstRunTest, InstructionsInEachLanguage) {
    const struct {
        const char* language;
        std::string text;
    } cases[] = {
        {"en",
         "How to connect Telegram\nAutomatically\n"
         "Open the link below in Telegram (or choose “Open in Telegram” in the tray menu) and "
         "confirm the proxy.\nLink: " +
             LINK +
             "\n\nBy hand\n"
             "In Telegram open Settings → Advanced → Connection type → Use custom proxy, and add "
             "an "
             "MTProto proxy.\nServer: 127.0.0.1   Port: 1443\nSecret: " +
             SECRET},
        {"ru",
         "Как подключить Telegram\nАвтоматически\n"
         "Откройте ссылку ниже в Telegram (или выберите «Открыть в Telegram» в меню значка) и "
         "подтвердите подключение.\nСсылка: " +
             LINK +
             "\n\nВручную\n"
             "В Telegram откройте Настройки → Продвинутые настройки → Тип соединения → "
             "Использовать "
             "собственный прокси и добавьте MTProto-прокси.\nСервер: 127.0.0.1   Порт: "
             "1443\nСекрет: " +
             SECRET},
    };
    for (const auto& c : cases) {
        // The previous pass wrote the marker, and with it in place the window would not be shown
        // again.
        std::filesystem::remove(paths_.first_run_marker());
        texts_.set_language(c.language);
        EXPECT_EQ(show_and(press_start), c.text) << c.language;
    }
}

// The test never touches the box, so it also proves that the box starts out ticked.
TEST_F(FirstRunTest, StartWithTheBoxTickedCopiesAndConfirms) {
    QApplication::clipboard()->clear();
    show_and(press_start);
    EXPECT_TRUE(marker());
    // The confirmation may come after the window has closed, so it is waited for. ASSERT stops the
    // test here, since `shown()[0]` below needs an entry.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes_.shown().empty(); }));
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), LINK);
    EXPECT_NE(boxes_.shown()[0].text.find(LINK), std::string::npos);
    EXPECT_EQ(first_run_window(), nullptr);
}

TEST_F(FirstRunTest, StartWithTheBoxUntickedOnlyWritesTheMarker) {
    QApplication::clipboard()->clear();
    show_and([](QWidget* window) {
        untick(window);
        press_start(window);
    });
    EXPECT_TRUE(marker());
    // Gives a confirmation that might still be queued the chance to appear before its absence is
    // checked.
    QApplication::processEvents();
    EXPECT_TRUE(boxes_.shown().empty());
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
}

TEST_F(FirstRunTest, CloseButtonEnterAndEscapeActAsStart) {
    const std::function<void(QWidget*)> endings[] = {
        [](QWidget* window) { window->close(); },
        [](QWidget* window) {
            // Sent to the check box and not to the window, to show that Enter ends the window even
            // when a child widget receives the key.
            QTest::keyClick(window->findChild<QCheckBox*>("first-run-open-now"), Qt::Key_Return);
        },
        [](QWidget* window) { QTest::keyClick(window, Qt::Key_Escape); },
    };
    for (const auto& end : endings) {
        std::filesystem::remove(paths_.first_run_marker());
        // Without this the wait below would be satisfied at once by the box from the previous
        // pass.
        boxes_.clear();
        show_and(end);
        EXPECT_TRUE(marker());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes_.shown().empty(); }));
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), LINK);
        EXPECT_EQ(first_run_window(), nullptr);
    }
}

TEST_F(FirstRunTest, MarkerPresentShowsNothing) {
    paths_.ensure_dirs();
    // An empty file is enough, because the existence of the marker is what counts. The folder has
    // to be there first.
    write_file(paths_.first_run_marker(), "");
    bool shown = false;
    show_and([&](QWidget*) { shown = true; });
    EXPECT_FALSE(shown);
}

TEST_F(FirstRunTest, WindowThatFailsToBuildLeavesNoMarker) {
    // The replacement builder throws in place of `populate_first_run_window`. With no marker left
    // behind, a later start can show the window again.
    show_and([](QWidget*) {},
             [](QWidget*, const DialogTheme&, const InterfaceTexts&, const std::string&, int,
                const std::string&, FirstRunDone) { throw std::runtime_error("cannot build"); });
    EXPECT_FALSE(marker());
    EXPECT_EQ(first_run_window(), nullptr);
}

TEST_F(FirstRunTest, NoWindowsAtAllWritesTheMarker) {
    // Closed before the first run is shown. Unlike a failed build, this case does write the
    // marker.
    gui_.close();
    show_and([](QWidget*) {});
    EXPECT_TRUE(marker());
}

}  // namespace
}  // namespace quillmoor::test
