/*
 * Drives TrayApp's menu, icon and actions and checks what reaches the user: labels, clipboard,
 * message boxes, log lines and the icon. The fixture's desktop_ and boxes_ record links, opened
 * files and messages, and are also told how to behave: which handler is registered, whether a
 * hand-over fails, how a question is answered. Opening the link starts with a handler query on a
 * worker thread unless the proxy has failed to start, so tests wait for its outcome with qWaitFor.
 * Copying the link, opening the log and opening the settings are finished when the call returns.
 */
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

#include "config.hpp"
#include "live_config.hpp"
#include "log_capture.hpp"
#include "proxy_link.hpp"
#include "stats.hpp"
#include "ui_fixture.hpp"

namespace quillmoor::test {
namespace {

const std::string SECRET = "00112233445566778899aabbccddeeff";
// The link that settings() leads to with its default arguments. It has to stay below SECRET, as
// objects of one file are initialised in order.
const std::string LINK = "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET;

TraySettings settings(const std::string& host = "127.0.0.1", int port = 1443) {
    TraySettings cfg = default_config();
    cfg.host = host;
    cfg.port = port;
    cfg.secret = SECRET;
    return cfg;
}

std::vector<std::string> labels(const QMenu& menu) {
    std::vector<std::string> texts;
    for (const QAction* action : menu.actions())
        texts.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    return texts;
}

class TrayMenuTest : public TrayTest {
protected:
    TrayMenuTest() : TrayTest(settings()) {}
};

TEST_F(TrayMenuTest, EntriesInOrderInEachLanguage) {
    const struct {
        const char* language;
        std::vector<std::string> expected;
    } cases[] = {
        {"en",
         {"Open in Telegram (127.0.0.1:1443)", "Copy proxy link", "Show QR code…", "---",
          "Check connection…", "Restart proxy", "Settings…", "Open log", "Start at login", "---",
          "Exit"}},
        {"ru",
         {"Открыть в Telegram (127.0.0.1:1443)", "Скопировать ссылку на прокси", "Показать QR-код…",
          "---", "Проверить соединение…", "Перезапустить прокси", "Настройки…", "Открыть журнал",
          "Запускать при входе", "---", "Выход"}},
    };
    for (const auto& c : cases) {
        texts_.set_language(c.language);
        QMenu* menu = tray_.build_menu();
        EXPECT_EQ(labels(*menu), c.expected) << c.language;
        EXPECT_EQ(menu->defaultAction(), menu->actions().front()) << c.language;
    }
}

TEST_F(TrayMenuTest, FirstEntryNamesTheLinkHostOfTheListenAddress) {
    config_.set(settings("0.0.0.0", 2443));
    const std::string link_host = get_link_host("0.0.0.0");
    ASSERT_NE(link_host, "0.0.0.0");
    EXPECT_EQ(labels(*tray_.build_menu()).front(), "Open in Telegram (" + link_host + ":2443)");
    EXPECT_EQ(tg_proxy_url(config_.get()),
              "tg://proxy?server=" + link_host + "&port=2443&secret=dd" + SECRET);
}

TEST_F(TrayMenuTest, DefaultItemWithoutHandlerCopiesConfirmsAndLogsMasked) {
    const auto log = LogCapture::attach();

    tray_.build_menu()->defaultAction()->trigger();

    // The box comes only after the worker's query has found no handler, so it has to be waited
    // for. The clipboard is checked after it, when the copy has been made.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes_.shown().empty(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), LINK);
    const auto shown = boxes_.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, MessageKind::info);
    EXPECT_EQ(shown[0].title, "Quillmoor");
    EXPECT_EQ(shown[0].text, texts_.t("dialog.copy_ok", {{"url", LINK}}));
    EXPECT_EQ(log->count("Copying tg://proxy?server=127.0.0.1&port=1443&secret=dd********"), 1u)
        << log->text();
    // Searches the whole log, as the masked line above would not rule out the secret in another
    // line.
    EXPECT_EQ(log->text().find(SECRET), std::string::npos);
    EXPECT_TRUE(desktop_.handed().empty());
    log->detach();
}

TEST_F(TrayMenuTest, DefaultItemHandsTheLinkToTheRegisteredHandler) {
    desktop_.handler = "telegram.desktop";
    // A marker text: if the hand-over also copied the link, this would be overwritten.
    QGuiApplication::clipboard()->setText("untouched");
    const auto log = LogCapture::attach();

    tray_.on_open_in_telegram();

    ASSERT_TRUE(
        log->wait_for("Opening tg://proxy?server=127.0.0.1&port=1443&secret=dd******** "
                      "with telegram.desktop"))
        << log->text();
    EXPECT_EQ(desktop_.handed(), std::vector<std::string>{LINK});
    // Lets calls queued for this thread run, so that a late copy or message box would show in the
    // checks below.
    QApplication::processEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
    EXPECT_TRUE(boxes_.shown().empty());
    EXPECT_EQ(log->text().find(SECRET), std::string::npos);
    log->detach();
}

TEST_F(TrayMenuTest, AHandlerThatFailsGetsTheLinkCopiedInsteadAndTheUserTold) {
    desktop_.handler = "telegram.desktop";
    desktop_.hand_over_failure = "the handler ended with an error";
    const auto log = LogCapture::attach();

    tray_.on_open_in_telegram();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes_.shown().empty(); }));
    EXPECT_EQ(boxes_.shown()[0].text, texts_.t("dialog.handler_failed", {{"url", LINK}}));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), LINK);
    EXPECT_EQ(log->count("Could not hand the link to telegram.desktop: the handler ended with an "
                         "error"),
              1u)
        << log->text();
    log->detach();
}

TEST_F(TrayMenuTest, ADoubleClickOrClicksDuringAHandOverHandTheLinkOverOnce) {
    desktop_.handler = "telegram.desktop";
    tray_.show_icon();
    // Holding the query keeps the first hand-over in progress while the other two clicks arrive,
    // so they are certain to fall into it. Without the hold, the first could be over before the
    // third click.
    desktop_.hold_queries();
    Q_EMIT tray_.tray_icon()->activated(QSystemTrayIcon::Trigger);
    Q_EMIT tray_.tray_icon()->activated(QSystemTrayIcon::DoubleClick);
    Q_EMIT tray_.tray_icon()->activated(QSystemTrayIcon::Trigger);
    desktop_.release_queries();
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop_.handed().size() == 1; }));

    // Once the first hand-over is done, the next click is a hand-over of its own.
    // No click follows the second hand-over, which could start a third.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // The size is checked before clicking. A click that comes before the first hand-over has
        // fully ended is ignored, and the test cannot see that moment, so it clicks again on each
        // poll until one counts.
        if (desktop_.handed().size() == 2) return true;
        Q_EMIT tray_.tray_icon()->activated(QSystemTrayIcon::Trigger);
        return false;
    }));
    // One query for each hand-over: the ignored clicks did not even start one.
    EXPECT_EQ(desktop_.query_threads().size(), 2u);
}

TEST_F(TrayMenuTest, TheHandlerQueryRunsOnAWorkerSoTheMenuNeverWaitsForIt) {
    desktop_.hold_queries();
    tray_.on_open_in_telegram();
    // The thread is recorded while the query is still held, so this wait ends without
    // release_queries().
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop_.query_threads().size() == 1; }));
    EXPECT_NE(desktop_.query_threads()[0], std::this_thread::get_id());

    // The query still waits, and the menu answers.
    QGuiApplication::clipboard()->clear();
    tray_.on_copy_link();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), LINK);

    // Lets the worker finish, and the box is awaited so that the hand-over ends within this test
    // and not in a later one.
    desktop_.release_queries();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes_.shown().empty(); }));
}

// Alpha of the middle pixel of a 64-pixel rendering; a lower value than before means a dimmed
// icon.
int centre_alpha(const QIcon& icon) {
    return icon.pixmap(64).toImage().pixelColor(32, 32).alpha();
}

TEST_F(TrayMenuTest, AFailedStartShowsStoppedAndOpenOffersARestartThatRunsItAgain) {
    asio::io_context io;
    // Binds and listens on the proxy's port, so start_proxy() finds it taken. The optional lets
    // the test give the port back halfway, by destroying the acceptor with reset().
    std::optional<asio::ip::tcp::acceptor> other_program(
        std::in_place, io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1443));
    tray_.show_icon();
    QSystemTrayIcon* icon = tray_.tray_icon();
    const int running_alpha = centre_alpha(icon->icon());
    tray_.start_proxy();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes_.shown().empty(); }));
    EXPECT_EQ(boxes_.shown()[0].text, texts_.t("diagnostics.port_busy"));
    EXPECT_EQ(icon->toolTip().toStdString(),
              "Quillmoor · stopped: the port is taken by another program");
    EXPECT_LT(centre_alpha(icon->icon()), running_alpha) << "dimmed";

    boxes_.clear();
    boxes_.answer(false);
    tray_.on_open_in_telegram();
    ASSERT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(boxes_.shown()[0].kind, MessageKind::question);
    EXPECT_EQ(boxes_.shown()[0].text,
              texts_.t("dialog.not_running", {{"reason", texts_.t("state.port_busy")}}));
    // A query started by mistake would run on a worker; queued work gets a turn before the check
    // that there was none.
    QApplication::processEvents();
    EXPECT_TRUE(desktop_.query_threads().empty()) << "no dead link handed over";

    other_program.reset();
    boxes_.answer(true);
    tray_.on_open_in_telegram();
    // The expected text is worked out anew on each poll, as the figures in it belong to the
    // running proxy.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return icon->toolTip() == TrayApp::hover_text(texts_, proxy_.stats()); }));
    EXPECT_EQ(centre_alpha(icon->icon()), running_alpha);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        // A new socket for each try, since one whose connect failed is not to be relied on for
        // another. The error_code overload reports a refusal without throwing, so the poll goes on
        // until the port accepts.
        asio::ip::tcp::socket client(io);
        asio::error_code error;
        client.connect({asio::ip::make_address("127.0.0.1"), 1443}, error);
        return !error;
    })) << "listening again";
}

// Finds the entry by its English label, so it works only while the menu is in English; otherwise
// it returns nullptr, which callers check for.
QAction* start_at_login_item(QMenu& menu) {
    for (QAction* action : menu.actions())
        if (action->text() == "Start at login") return action;
    return nullptr;
}

TEST_F(TrayMenuTest, StartAtLoginWritesAndRemovesTheAutostartEntryAndShowsWhatTheFileSays) {
    const std::filesystem::path entry = folder_ / "autostart" / "quillmoor.desktop";
    QMenu* menu = tray_.build_menu();
    QAction* item = start_at_login_item(*menu);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isCheckable());
    EXPECT_FALSE(item->isChecked());

    item->trigger();
    EXPECT_TRUE(item->isChecked());
    EXPECT_THAT(read_file(entry), testing::HasSubstr("\nExec=\""));
    item->trigger();
    EXPECT_FALSE(std::filesystem::exists(entry));

    // Put there behind the menu's back. The item catches up when the menu is about to open, which
    // the emitted signal imitates. The entry has no Exec line, so the file's presence is enough to
    // tick the item.
    write_file(entry, "[Desktop Entry]\n");
    Q_EMIT menu->aboutToShow();
    EXPECT_TRUE(item->isChecked()) << "made by hand";
    EXPECT_TRUE(boxes_.shown().empty());
}

TEST_F(TrayMenuTest, StartAtLoginThatCannotBeWrittenStaysOffAndSaysWhy) {
    // A plain file in the folder's place makes creating the folder fail whatever rights the user
    // has, which taking away write permission would not do for root.
    write_file(folder_ / "autostart", "a file where the folder should be");
    QAction* item = start_at_login_item(*tray_.build_menu());
    ASSERT_NE(item, nullptr);
    item->trigger();
    // Qt ticks a checkable action before its handler runs, so after a failed write the tick has to
    // be taken off again.
    EXPECT_FALSE(item->isChecked());
    ASSERT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(boxes_.shown()[0].kind, MessageKind::error);
    EXPECT_THAT(boxes_.shown()[0].text, testing::StartsWith("Starting at login could not be"));
}

TEST_F(TrayMenuTest, CopyLinkCopiesSilently) {
    const auto log = LogCapture::attach();
    tray_.on_copy_link();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET);
    EXPECT_TRUE(boxes_.shown().empty());
    EXPECT_EQ(log->count("Copying link: tg://proxy?server=127.0.0.1&port=1443&secret=dd********"),
              1u);
    log->detach();
}

TEST_F(TrayMenuTest, OpenLogBeforeTheFileExistsSaysSo) {
    tray_.on_open_logs();
    const auto shown = boxes_.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "There is no log file yet.");
    EXPECT_TRUE(desktop_.opened.empty());
}

TEST_F(TrayMenuTest, OpenLogHandsTheFileToTheDesktop) {
    paths_.ensure_dirs();
    write_file(paths_.log_file(), "line\n");
    tray_.on_open_logs();
    EXPECT_EQ(desktop_.opened, std::vector<std::string>{paths_.log_file().string()});
    EXPECT_TRUE(boxes_.shown().empty());
}

TEST_F(TrayMenuTest, SettingsOpensItsWindowBeforeTheActionReturns) {
    // Separators count as actions: three entries, a separator, the connection check and the
    // restart come first, which puts this one at index 6. The label check catches a change of
    // order.
    QAction* settings = tray_.build_menu()->actions().at(6);
    ASSERT_EQ(settings->text(), "Settings…");
    // Tells the settings window from other top-level ones by its "save" button, and skips windows
    // that exist but are not visible.
    const auto settings_windows = [] {
        std::vector<QWidget*> windows;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->findChild<QPushButton*>("save")) windows.push_back(w);
        return windows;
    };
    settings->trigger();
    ASSERT_EQ(settings_windows().size(), 1u) << "no window open when the action returned";
    QWidget* window = settings_windows()[0];
    EXPECT_EQ(window->thread(), QThread::currentThread());

    settings->trigger();
    // Compares the pointer as well as the number, so closing the window and opening a new one
    // would fail.
    EXPECT_EQ(settings_windows(), std::vector<QWidget*>{window}) << "the open one, raised";
    delete window;
}

TEST_F(TrayMenuTest, HoverTextShowsTheEngineFigures) {
    Stats figures;
    figures.connections_active = 3;
    // Units are steps of 1024: 1258291 / 1048576 is just under 1.2 and 8808038 / 1048576 just
    // under 8.4, so both are rounded to one decimal. With steps of 1000 they would read 1.3 and
    // 8.8.
    figures.bytes_up = 1258291;
    figures.bytes_down = 8808038;
    EXPECT_EQ(TrayApp::hover_text(texts_, figures).toStdString(),
              "Quillmoor · 3 active · ↑ 1.2MB ↓ 8.4MB");
    texts_.set_language("ru");
    EXPECT_EQ(TrayApp::hover_text(texts_, figures).toStdString(),
              "Quillmoor · активных: 3 · ↑ 1.2MB ↓ 8.4MB");
}

}  // namespace
}  // namespace quillmoor::test
