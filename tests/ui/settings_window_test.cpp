/*
 * Works the settings window as a user would and checks what Save, Cancel and the other buttons
 * leave behind. The fixture writes a known configuration, opens the window with hooks that record
 * menu refreshes, restarts and opened pages, and finds widgets by object name. Tests then compare
 * three places: the file on disk, the live settings and the recorded message boxes. Connection
 * tests run on `workers_` and report back through the GUI thread, so their results appear only
 * while events are processed.
 */
#include <gmock/gmock.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>

#include "config_file.hpp"
#include "log_capture.hpp"
#include "settings_window.hpp"
#include "theme.hpp"
#include "ui_fixture.hpp"
#include "workers.hpp"

namespace quillmoor::test {
namespace {

const std::string SAVED_SECRET = "00112233445566778899aabbccddeeff";
constexpr const char* RELEASES_PAGE = "https://github.com/quillmoor/quillmoor/releases/latest";

// Complete settings, as the live copy holds them after a start.
TraySettings saved_settings() {
    // Language and appearance are fixed on top of the defaults, so that the comparisons with "en"
    // and "dark" do not depend on the machine running the tests.
    TrayConfig cfg = tray_defaults_common();
    cfg["secret"] = SAVED_SECRET;
    cfg["language"] = "en";
    cfg["appearance"] = "dark";
    return TraySettings::from_json(cfg);
}

// Its helpers are public so that the tables of changes below can use them.
class SettingsWindowTest : public UiTest {
public:
    SettingsWindowTest() {
        // Puts in force the appearance that the saved settings name, so a cancelled window has a
        // known look to go back to. The file is read back after saving to serve as the exact text
        // for the "nothing was written" checks.
        apply_appearance("dark");
        paths_.ensure_dirs();
        save_config(paths_, config_.get());
        saved_file_ = read_file(paths_.config_file());
    }
    ~SettingsWindowTest() override {
        // Some tests end with the window still open. It is deleted here, before the members that
        // its hooks refer to are destroyed; the pointer is null if the window has already gone.
        if (window_) delete window_.data();
    }

    void open() {
        SettingsWindow::open(hooks_, [this] { ++done_; });
        // `open` hands back no window, so it is looked up among the visible ones by its save
        // button.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->findChild<QPushButton*>("save")) window_ = w;
        ASSERT_NE(window_, nullptr);
    }
    template <typename W>
    W* find(const char* name) {
        auto* widget = window_->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    void click(const char* button) { QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton); }
    // As a user's choice: the combo box shows the entry, then reports it.
    void choose(const char* combo, const QString& text) {
        auto* box = find<QComboBox>(combo);
        box->setCurrentText(text);
        // Qt sends `textActivated` for a choice made by the user and not for `setCurrentText`, so
        // it is sent by hand; otherwise the window would not react.
        Q_EMIT box->textActivated(text);
    }
    void set_text(const char* entry, const QString& text) { find<QLineEdit>(entry)->setText(text); }
    bool closed() {
        QApplication::processEvents();
        // The closing callback must have run exactly once, so a test that opens the window again
        // sets `done_` back to 0 first. The window may be deleted or merely hidden by then.
        return done_ == 1 && (!window_ || !window_->isVisible());
    }
    // Parsed from the disk at each call, so it shows what Save wrote and not what is held in
    // memory.
    TrayConfig file() const { return TrayConfig::parse(read_file(paths_.config_file())); }
    TrayConfig live() const { return config_.get().to_json(); }
    // Looks for the question by its title, so other recorded boxes do not count.
    bool asked_restart() const {
        for (const auto& box : boxes_.shown())
            if (box.title == texts_.t("dialog.restart_title")) return true;
        return false;
    }

    LiveConfig config_{saved_settings()};
    RecordingBoxes boxes_{texts_};
    int menu_refreshes_ = 0;
    std::vector<TraySettings> restarts_;
    std::vector<std::string> opened_;
    UpdateStatus update_status_;
    // Members are initialised in the order they are declared, so `config_`, `boxes_` and the
    // update status have to stay above this one. `workers_` and `reports_` may come later because
    // the last hook touches them only when it is called.
    SettingsHooks hooks_{config_,
                         boxes_,
                         texts_,
                         paths_,
                         Autostart::for_this_program(paths_),
                         [this] { ++menu_refreshes_; },
                         [this](const TraySettings& cfg) { restarts_.push_back(cfg); },
                         [this](const std::string& url) { opened_.push_back(url); },
                         [this] { return update_status_; },
                         [] { return std::vector<std::string>{}; },
                         std::chrono::milliseconds(300),
                         [this](BackgroundWork work) {
                             // `work` is captured by value because the thread can outlive the hook
                             // call. It runs on the worker, and what it returns is then run on the
                             // GUI thread, where widgets may be touched.
                             workers_.start("test", [this, work](std::stop_token stop) {
                                 post_to_gui_thread(&reports_, work(stop));
                             });
                         }};
    // Turns null by itself when the window is deleted, which `closed` and the destructor rely on.
    QPointer<QWidget> window_;
    int done_ = 0;
    std::string saved_file_;
    // Last: what the workers report goes through `reports_`, and they end first.
    QObject reports_;
    Workers workers_;
};

// One change made in the window and the value Save must store for it.
struct Change {
    const char* what;
    // Takes the fixture as an argument so that one table can drive whichever test instance is
    // running.
    std::function<void(SettingsWindowTest&)> change;
    const char* key;
    TrayConfig saved;
};

TEST_F(SettingsWindowTest, SaveWithoutChangesWritesNothingAndAsksNothing) {
    const auto log = LogCapture::attach();
    open();
    EXPECT_EQ(find<QLineEdit>("log_max_mb")->text(), "5");
    click("save");
    EXPECT_TRUE(closed());
    // Compares the raw text, so even a rewrite with the same values in another layout would be
    // noticed.
    EXPECT_EQ(read_file(paths_.config_file()), saved_file_);
    EXPECT_EQ(log->count("Config saved"), 0u);
    EXPECT_TRUE(boxes_.shown().empty());
    log->detach();
}

TEST_F(SettingsWindowTest, LookAndLanguageChangesAreSavedWithoutARestartQuestion) {
    const Change cases[] = {
        {"language", [](SettingsWindowTest& t) { t.choose("language", "Russian"); }, "language",
         "ru"},
        {"appearance", [](SettingsWindowTest& t) { t.choose("appearance", "Light"); }, "appearance",
         "light"},
        {"update check",
         [](SettingsWindowTest& t) { t.find<QCheckBox>("check-updates")->setChecked(false); },
         "check_updates", false},
    };
    for (const auto& c : cases) {
        // The pass before left its change in the live settings and perhaps in the language, so
        // both are put back before the window reads them.
        config_.set(saved_settings());
        texts_.set_language("en");
        done_ = 0;
        // The counter runs on across the passes, so the check is for growth from this point.
        const int refreshes = menu_refreshes_;
        open();
        c.change(*this);
        click("save");
        EXPECT_TRUE(closed()) << c.what;
        EXPECT_EQ(file().at(c.key), c.saved) << c.what;
        EXPECT_EQ(live().at(c.key), c.saved) << c.what;
        EXPECT_FALSE(asked_restart()) << c.what;
        EXPECT_GT(menu_refreshes_, refreshes) << c.what;
    }
}

TEST_F(SettingsWindowTest, LanguageSavedIsTheLanguageInForceAfterwards) {
    open();
    choose("language", "Russian");
    click("save");
    EXPECT_TRUE(closed());
    // The counterpart of the cancel test below: after Save the new language stays and is not put
    // back.
    EXPECT_EQ(texts_.get_language(), LocaleEnum::russian);
}

TEST_F(SettingsWindowTest, ProxySettingsAskToRestartAndNoKeepsTheProxyAsItIs) {
    const Change cases[] = {
        {"verbose", [](SettingsWindowTest& t) { t.find<QCheckBox>("verbose")->setChecked(true); },
         "verbose", true},
        {"log size", [](SettingsWindowTest& t) { t.set_text("log_max_mb", "7"); }, "log_max_mb",
         7.0},
        {"port", [](SettingsWindowTest& t) { t.set_text("port", "2443"); }, "port", 2443},
    };
    for (const auto& c : cases) {
        // No comes first and Yes second, with the settings, the boxes and the recorded restarts
        // reset in between.
        for (const bool yes : {false, true}) {
            config_.set(saved_settings());
            boxes_.clear();
            restarts_.clear();
            // Set before the click, because the question is asked as part of saving.
            boxes_.answer(yes);
            done_ = 0;
            open();
            c.change(*this);
            click("save");
            EXPECT_TRUE(closed()) << c.what;
            EXPECT_TRUE(asked_restart()) << c.what;
            // The new value is stored whichever answer is given; the answer decides only whether a
            // restart is requested.
            EXPECT_EQ(file().at(c.key), c.saved) << c.what;
            EXPECT_EQ(live().at(c.key), c.saved) << c.what;
            // The hook runs the restart elsewhere; the window only asks for it.
            ASSERT_EQ(restarts_.size(), yes ? 1u : 0u) << c.what;
            if (yes) {
                // The hook has to receive the settings as they are after the save, not those the
                // window was opened with.
                EXPECT_EQ(restarts_.front(), config_.get()) << c.what;
            }
        }
    }
}

TEST_F(SettingsWindowTest, SaveKeepsTheKeepAliveIntervalAndKeysItDoesNotKnow) {
    TrayConfig cfg = saved_settings().to_json();
    cfg["ws_keepalive_interval"] = 60;
    // Nested lists, objects and a null under an unknown key show that such a value comes through
    // whole and not just at its top level.
    cfg["foo"] = {{"bar", {1, {{"baz", nullptr}}}}, {"qux", "text"}};
    config_.set(TraySettings::from_json(cfg));
    save_config(paths_, config_.get());
    open();
    set_text("port", "2443");
    click("save");
    EXPECT_TRUE(closed());
    // The complete documents are compared, so a key that was dropped or added would fail as well
    // as a wrong port.
    TrayConfig expected = cfg;
    expected["port"] = 2443;
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(live(), expected);
    EXPECT_EQ(config_.get().ws_keepalive_interval, 60);
}

TEST_F(SettingsWindowTest, CancelAndCloseButtonRestoreLookAndLanguage) {
    const std::pair<const char*, std::function<void(SettingsWindowTest&)>> endings[] = {
        {"cancel", [](SettingsWindowTest& t) { t.click("cancel"); }},
        {"close button", [](SettingsWindowTest& t) { t.window_->close(); }},
    };
    for (const auto& [what, end] : endings) {
        done_ = 0;
        open();
        choose("appearance", "Light");
        // The choice takes effect at once, before any Save, which is why leaving the window has to
        // undo it.
        EXPECT_EQ(current_appearance(), Appearance::light) << what;
        // Changed directly in the shared texts and not through the combo box, so the window has to
        // restore the language itself and not merely forget a choice.
        texts_.set_language("ru");
        end(*this);
        EXPECT_TRUE(closed()) << what;
        EXPECT_EQ(current_appearance(), Appearance::dark) << what;
        EXPECT_EQ(texts_.get_language(), LocaleEnum::english) << what;
        EXPECT_EQ(read_file(paths_.config_file()), saved_file_) << what;
    }
}

TEST_F(SettingsWindowTest, NewSecretFillsTheEntryAndCancelKeepsTheSavedOne) {
    open();
    click("regenerate-secret");
    const std::string secret = find<QLineEdit>("secret")->text().toStdString();
    // A new secret is 32 lower-case hexadecimal digits, which is 16 bytes.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    EXPECT_NE(secret, SAVED_SECRET);
    click("cancel");
    EXPECT_TRUE(closed());
    // The new value lived in the entry alone, so neither the live settings nor the file may have
    // changed.
    EXPECT_EQ(config_.get().secret, SAVED_SECRET);
    EXPECT_EQ(file().at("secret"), SAVED_SECRET);
}

TEST_F(SettingsWindowTest, WorkerTestButtonNeedsADomain) {
    open();
    auto* button = find<QPushButton>("worker-test");
    // Separators and blanks do not count as a domain: ", ;" leaves nothing to test, while "
    // ,w1.worker.test;" leaves one.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {", ;", false}, {"w1.worker.test", true}, {" ,w1.worker.test;", true}};
    for (const auto& [text, enabled] : cases) {
        set_text("cfproxy-worker-domain", text);
        EXPECT_EQ(button->isEnabled(), enabled) << text;
    }
}

TEST_F(SettingsWindowTest, UntickingOwnDomainsEmptiesAndDisablesTheEntry) {
    TraySettings cfg = saved_settings();
    cfg.cfproxy_user_domain = {"a.example", "b.example"};
    config_.set(cfg);
    open();
    auto* entry = find<QLineEdit>("cfproxy-user-domain");
    // The stored list is shown as one line joined with a comma and a space.
    EXPECT_EQ(entry->text(), "a.example, b.example");
    EXPECT_TRUE(entry->isEnabled());
    find<QCheckBox>("own-domains")->setChecked(false);
    EXPECT_TRUE(entry->text().isEmpty());
    EXPECT_FALSE(entry->isEnabled());
    click("save");
    EXPECT_TRUE(closed());
    // Saved as an empty list; the key stays in the file.
    EXPECT_EQ(file().at("cfproxy_user_domain"), TrayConfig::array());
}

TEST_F(SettingsWindowTest, BadInputIsShownAndTheWindowStaysOpen) {
    open();
    // Starts with digits, so this also shows that a number followed by other characters is refused
    // and not cut down to 80.
    set_text("port", "80a");
    click("save");
    EXPECT_FALSE(closed());
    // ASSERT, because the next lines read the first entry. It also makes sure that a single
    // mistake is reported once.
    ASSERT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(boxes_.shown()[0].text, texts_.t("validation.bad_port"));
    EXPECT_EQ(boxes_.shown()[0].title, texts_.t("app.error_title"));
    EXPECT_EQ(read_file(paths_.config_file()), saved_file_);
}

TEST_F(SettingsWindowTest, FailedWriteIsShownAndChangesNothing) {
    std::filesystem::remove(paths_.config_file());
    // A folder at the file's path makes the write fail whatever permissions the tests run with.
    std::filesystem::create_directory(paths_.config_file());
    open();
    set_text("port", "2443");
    click("save");
    EXPECT_FALSE(closed());
    ASSERT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(boxes_.shown()[0].kind, MessageKind::error);
    // The live port stays at its old value, so the running settings do not get ahead of the file
    // that could not be written.
    EXPECT_EQ(config_.get().port, 1443);
}

TEST_F(SettingsWindowTest, StartAtLoginIsTheAutostartEntryWrittenAndRemovedBySave) {
    const Autostart& autostart = hooks_.autostart;
    // The order matters: the second pass removes the entry that the first one wrote.
    for (const bool on : {true, false}) {
        done_ = 0;
        open();
        auto* box = find<QCheckBox>("start-at-login");
        // The box shows the state found on disk when the window opens: off before the first pass,
        // on before the second.
        EXPECT_EQ(box->isChecked(), !on) << on;
        box->setChecked(on);
        click("save");
        EXPECT_TRUE(closed()) << on;
        EXPECT_EQ(autostart.enabled(), on);
        // The entry's own file holds this choice, so the settings file stays the same to the byte.
        EXPECT_EQ(read_file(paths_.config_file()), saved_file_) << "no settings key mirrors it";
    }
    EXPECT_EQ(autostart.file(), folder_ / "autostart" / "quillmoor.desktop");
}

TEST_F(SettingsWindowTest, AnAutostartEntryThatCannotBeWrittenIsShownAndChangesNothing) {
    // A plain file takes the place of the folder, so the entry cannot be created inside it.
    write_file(folder_ / "autostart", "a file where the folder should be");
    open();
    find<QCheckBox>("start-at-login")->setChecked(true);
    set_text("port", "2443");
    click("save");
    EXPECT_FALSE(closed());
    ASSERT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(boxes_.shown()[0].kind, MessageKind::error);
    EXPECT_THAT(boxes_.shown()[0].text, testing::StartsWith("Starting at login could not be"));
    EXPECT_FALSE(hooks_.autostart.enabled());
    // The port was changed in the same Save, and it is held back too: a failing autostart entry
    // leaves both the file and the live settings as they were.
    EXPECT_EQ(read_file(paths_.config_file()), saved_file_);
    EXPECT_EQ(config_.get().port, 1443);
}

TEST_F(SettingsWindowTest, EscapeCancelsEnterSavesAndEnterInTheDcBoxIsANewLine) {
    open();
    set_text("log_max_mb", "7");
    // The edited value is still in the entry when Escape arrives, so the unchanged file shows that
    // it was thrown away.
    QTest::keyClick(find<QLineEdit>("log_max_mb"), Qt::Key_Escape);
    EXPECT_TRUE(closed());
    EXPECT_EQ(read_file(paths_.config_file()), saved_file_);

    done_ = 0;
    open();
    auto* dc = find<QPlainTextEdit>("dc");
    const QString dc_text = dc->toPlainText();
    // With the cursor at the end the new line is added after the text, which makes the expected
    // result simply the old text plus "\n".
    dc->moveCursor(QTextCursor::End);
    QTest::keyClick(dc, Qt::Key_Return);
    // Enter is a character in this box, so unlike in the line entries it must not save and close
    // the window.
    EXPECT_FALSE(closed());
    EXPECT_EQ(dc->toPlainText(), dc_text + "\n");
    set_text("log_max_mb", "7");
    QTest::keyClick(find<QLineEdit>("log_max_mb"), Qt::Key_Return);
    EXPECT_TRUE(closed());
    EXPECT_EQ(file().at("log_max_mb"), 7);
}

TEST_F(SettingsWindowTest, HeaderShowsTheVersionAndLinksOpenOwnPages) {
    open();
    EXPECT_EQ(find<QLabel>("version")->text(), "v1.0.0");
    click("open-release");
    click("donate");
    ASSERT_EQ(opened_.size(), 2u);
    // `rfind` with position 0 can match only at the start, so this tests for a prefix.
    for (const auto& url : opened_)
        EXPECT_EQ(url.rfind("https://github.com/quillmoor/", 0), 0u) << url;
}

TEST_F(SettingsWindowTest, UpdatesSectionShowsTheStatusItIsGiven) {
    const struct {
        const char* what;
        UpdateStatus status;
        const char* text;
        const char* page;
    } cases[] = {
        {"not checked", {}, "Not checked yet.", RELEASES_PAGE},
        {"newer release",
         {.checked = true,
          .has_update = true,
          .ahead_of_release = false,
          .latest = "1.2.0",
          .html_url = "https://pages.test/v1.2.0",
          .error = std::nullopt,
          .assets = {}},
         "Version 1.2.0 is available (you have 1.0.0).",
         "https://pages.test/v1.2.0"},
        {"failed check",
         {.checked = true,
          .has_update = false,
          .ahead_of_release = false,
          .latest = std::nullopt,
          .html_url = RELEASES_PAGE,
          .error = "HTTP Error 500: Internal Server Error",
          .assets = {}},
         "Could not check for updates.",
         RELEASES_PAGE},
    };
    for (const auto& row : cases) {
        // Set before the window opens, because the window gets its status through the hook, which
        // returns this member.
        update_status_ = row.status;
        opened_.clear();
        open();
        // For the failed check the label gives a plain sentence and not the text held in `error`.
        EXPECT_EQ(find<QLabel>("update-status")->text(), row.text) << row.what;
        click("open-release");
        // The release button follows the page in the status. With a status that was never filled
        // in, it still opens the general releases page.
        EXPECT_EQ(opened_, std::vector<std::string>{row.page}) << row.what;
        // Removes the window without Save or Cancel, so the next pass finds the new one and not
        // this one.
        delete window_.data();
    }
}

TEST_F(SettingsWindowTest, CloudflareTestWithNoDomainsLoadedSaysSo) {
    open();
    auto* button = find<QPushButton>("cf-test");
    click("cf-test");
    // The worker's report is queued for this thread, so the busy state lasts until the wait below
    // processes events.
    EXPECT_EQ(button->text(), "…");
    EXPECT_FALSE(button->isEnabled());
    // The button coming back marks the end of the test. The hook supplies an empty list of
    // domains, so the result is the "unavailable" box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }));
    EXPECT_EQ(button->text(), "Test");
    ASSERT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(boxes_.shown()[0].title, "Cloudflare proxy: unavailable");
    EXPECT_EQ(boxes_.shown()[0].text, texts_.t("connectivity.cf_auto_fail"));
}

TEST_F(SettingsWindowTest, WorkerTestButtonFollowsTheFieldAsItIsWhenTheTestEnds) {
    open();
    auto* button = find<QPushButton>("worker-test");
    set_text("cfproxy-worker-domain", "w2.worker.test");
    click("worker-test");
    EXPECT_FALSE(button->isEnabled());
    // Emptied while the test is still running. When it ends, the button has to follow the field as
    // it is now and not go back to the enabled state it had at the click.
    set_text("cfproxy-worker-domain", "");
    // Waits for the result box and not for the button, which stays disabled in this case.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes_.shown().empty(); }));
    QApplication::processEvents();
    EXPECT_EQ(button->text(), "Test");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(boxes_.shown()[0].title, "Cloudflare Worker: unavailable");
}

}  // namespace
}  // namespace quillmoor::test
