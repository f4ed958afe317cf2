// The connection check window on the offscreen platform, over loopback peers: a plain TCP
// DC that works, a gateway address where nothing listens, and one that never answers.
#include <atomic>
#include <memory>
#include <string>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QWidget>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "check_window.hpp"
#include "connection_check_report.hpp"
#include "test_tcp_dc.hpp"
#include "theme.hpp"
#include "ui_fixture.hpp"
#include "workers.hpp"

namespace quillmoor::test {
namespace {

using namespace std::chrono_literals;

// Surrounds the window with hooks that take the application's place: one hands out settings_ and
// counts the checks, one runs the work on a worker thread, one keeps the copied text. A test sets
// up settings_, texts_ and its peers first and calls open() last, because opening the window
// already starts a check.
class CheckWindowTest : public UiTest {
protected:
    CheckWindowTest() {
        settings_.config.dc_redirects = {{2, "127.0.0.1"}};  // nothing listens there
        settings_.config.fallback_cfproxy = false;
        settings_.dc_addresses = {{3, "127.0.0.53"}};
        // Well under the 10 seconds that the tests wait for a check to finish.
        settings_.probe_timeout = 2s;
    }

    CheckWindow& open() {
        window_ = create_toplevel("check", CHECK_WINDOW_SIZE, theme_for_platform(), false);
        auto* check = new CheckWindow(window_, theme_for_platform(), texts_, hooks_);
        window_->show();
        return *check;
    }

    // Widgets are found by object name. If one is renamed, findChild returns null and the access
    // that follows crashes.
    QTableWidget* table() const { return window_->findChild<QTableWidget*>("check-table"); }
    QString verdict() const { return window_->findChild<QLabel*>("check-verdict")->text(); }
    // The button is disabled while a check runs, so its state doubles as the sign that the check
    // is over.
    bool finished() const { return window_->findChild<QPushButton*>("check-again")->isEnabled(); }
    // The numeric value of a Route is its column in the table.
    QString cell(int row, Route route) const {
        return table()->item(row, static_cast<int>(route))->text();
    }

    CheckSettings settings_;
    std::atomic<int> checks_started_ = 0;
    std::atomic<int> checks_ended_ = 0;
    std::string copied_;
    CheckWindowHooks hooks_{[this] {
                                ++checks_started_;
                                return settings_;
                            },
                            [this](BackgroundWork work) {
                                // The count goes up only after work() has returned, so it tells
                                // that the probes are over and not just that the window is gone.
                                // It is atomic because the worker thread writes it while the test
                                // reads it.
                                workers_.start("check", [this, work](std::stop_token stop) {
                                    // Widgets may be touched only on the GUI thread, so the report
                                    // is posted there.
                                    post_to_gui_thread(&reports_, work(stop));
                                    ++checks_ended_;
                                });
                            },
                            [this](const std::string& text) { copied_ = text; }};
    QPointer<QWidget> window_;
    // Last: what the workers report goes through `reports_`, and they end first.
    QObject reports_;
    Workers workers_;
};

// DC3 alone has a working peer and DC2 alone a gateway address, so one table shows a working, a
// refused and an unconfigured route. The other five rows have no working route, and the verdict
// names them.
TEST_F(CheckWindowTest, ShowsAMixedTableWithTextsAndTheVerdict) {
    peers::TestTcpDc dc3({"127.0.0.53"});
    open();
    // No button was pressed: opening the window has started this check.
    EXPECT_FALSE(finished());
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished(); }, 10000));

    // DC1, DC2, DC2 media, DC3, DC4, DC5
    ASSERT_EQ(table()->rowCount(), 6);
    EXPECT_EQ(table()->verticalHeaderItem(2)->text(), "DC2 media");
    EXPECT_EQ(cell(1, Route::gateway), "refused");
    EXPECT_EQ(cell(1, Route::worker), "not set up");
    EXPECT_TRUE(cell(3, Route::tcp).startsWith("works, ")) << cell(3, Route::tcp).toStdString();
    EXPECT_TRUE(cell(3, Route::tcp).endsWith(" ms"));
    EXPECT_EQ(verdict(),
              "No route works for DC1, DC2, DC2 media, DC4, DC5. Telegram may connect, "
              "but some chats, files or media may not load.");

    window_->findChild<QPushButton*>("check-copy")->click();
    EXPECT_NE(copied_.find("Quillmoor "), std::string::npos);
    EXPECT_NE(copied_.find("Gateway addresses: 2:127.0.0.1\n"), std::string::npos) << copied_;
    EXPECT_NE(copied_.find("DC3: direct TCP (127.0.0.53:443)"), std::string::npos) << copied_;
    EXPECT_EQ(copied_.find(settings_.config.secret), std::string::npos) << "the secret stays out";
}

// The table is filled once and the appearance then changes twice, so cells already on show must
// take their new colours without another check. The three cells cover the three colours: working,
// failed and not set up.
TEST_F(CheckWindowTest, CellColoursFollowTheAppearance) {
    peers::TestTcpDc dc3({"127.0.0.53"});
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished(); }, 10000));
    const auto foreground = [this](int row, Route route) {
        return table()->item(row, static_cast<int>(route))->foreground().color();
    };
    const DialogTheme theme;
    for (const auto& [setting, mode] :
         {std::pair{"light", Appearance::light}, std::pair{"dark", Appearance::dark}}) {
        set_live_appearance(setting);
        EXPECT_EQ(foreground(3, Route::tcp), QColor(theme.accent.in(mode))) << setting;
        EXPECT_EQ(foreground(1, Route::gateway), QColor(theme.danger.in(mode))) << setting;
        EXPECT_EQ(foreground(1, Route::worker), QColor(theme.text_secondary.in(mode))) << setting;
    }
}

TEST_F(CheckWindowTest, RussianTexts) {
    // Nothing serves DC3 in this test, so no DC has a working route and the verdict takes another
    // form than in the mixed table.
    texts_.set_language("ru");
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished(); }, 10000));
    EXPECT_EQ(cell(0, Route::gateway), "не настроен");
    EXPECT_EQ(cell(1, Route::gateway), "отказ");
    EXPECT_TRUE(verdict().startsWith("Ни у одного DC нет рабочего пути"))
        << verdict().toStdString();
}

TEST_F(CheckWindowTest, EnterChecksAgainOnceTheCheckIsDoneAndEscapeCloses) {
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished(); }, 10000));
    // The check starts before keyClick returns, so the count can be compared without waiting.
    QTest::keyClick(table(), Qt::Key_Return);
    EXPECT_EQ(checks_started_, 2);
    QTest::keyClick(table(), Qt::Key_Return);
    EXPECT_EQ(checks_started_, 2) << "not while one runs";
    QTest::keyClick(table(), Qt::Key_Escape);
    // The QPointer turns null when the window is deleted, so hiding it would not be enough.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_.isNull(); }));
}

TEST_F(CheckWindowTest, CheckAgainStartsANewCheck) {
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished(); }, 10000));
    window_->findChild<QPushButton*>("check-again")->click();
    EXPECT_FALSE(finished());
    EXPECT_EQ(checks_started_, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished(); }, 10000));
}

TEST_F(CheckWindowTest, ClosingTheWindowEndsTheProbesAtOnce) {
    // Listens but never accepts: the kernel completes the connects, and the TLS
    // handshakes then wait for an answer that never comes.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.60"), 443});
    settings_.config.dc_redirects = {{2, "127.0.0.60"}, {4, "127.0.0.60"}};
    settings_.dc_addresses.clear();
    // An hour, so that a timeout cannot be what ends the probes within the 10-second wait below.
    settings_.probe_timeout = std::chrono::hours(1);
    open();
    // Runs the event loop for a moment so the probes can get under way; the count then shows that
    // the work has not returned.
    QTest::qWait(100);
    EXPECT_EQ(checks_ended_, 0);
    window_->close();
    // The worker is not asked to stop: only the window's closing ends its probes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return checks_ended_ == 1; }, 10000));
}

}  // namespace
}  // namespace quillmoor::test
