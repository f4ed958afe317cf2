/*
 * Shows the settings window and carries an edit from the form to the file, the live settings and
 * the proxy. open() builds the window around a SettingsWindow that is its child object, so the two
 * are deleted together. save() goes through validation, autostart, file and live settings in that
 * order, and a failure stops it with the window still open. Saving and cancelling both end in
 * finish(), which calls done_. Connection tests run in the background and may outlast the window,
 * so they hold no pointer to this object.
 */
#include "settings_window.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QVBoxLayout>
#include <QWidget>

#include "app_icon.hpp"
#include "config_file.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"
#include "message_box.hpp"
#include "qt_text.hpp"
#include "startup.hpp"
#include "theme.hpp"
#include "window_keys.hpp"

namespace quillmoor {

namespace {

// True when `key` of `record` differs from the live settings; numbers compare by value.
bool differs(const TrayConfig& live, const std::string& key, const TrayConfig& value) {
    // A key the live settings lack counts as a difference. JSON numbers 5 and 5.0 are equal here,
    // but the string "5" differs from the number 5.
    const auto found = live.find(key);
    return found == live.end() || *found != value;
}

// Names the exceptions, so a newly added key counts as a proxy setting and leads to the restart
// question until it is listed here.
bool is_proxy_setting(const std::string& key) {
    return key != "language" && key != "appearance" && key != "check_updates";
}

// The live settings with the record's keys set; the rest, unknown keys included, stay.
TraySettings with_record(const TrayConfig& live, const TrayConfig& record) {
    TrayConfig merged = live;
    for (const auto& [key, value] : record.items()) merged[key] = value;
    return TraySettings::from_json(std::move(merged));
}

}  // namespace

SettingsWindow* SettingsWindow::open(SettingsHooks hooks, Done done) {
    const DialogTheme theme = theme_for_platform();
    QWidget* window = create_toplevel(qt(hooks.texts, "app.settings_title"), CONFIG_DIALOG_SIZE,
                                      theme, true, apply_window_icon(hooks.texts));
    // Owns the window until it is complete: if building throws, the window and its children are
    // deleted. After release() it is finish() that disposes of it.
    std::unique_ptr<QWidget> unfinished(window);
    QFrame* content = main_content_frame(window, CONFIG_DIALOG_FRAME_PAD.width(),
                                         CONFIG_DIALOG_FRAME_PAD.height());
    const BodyAndFooter parts = tray_settings_scroll_and_footer(content);
    auto* settings = new SettingsWindow(window, std::move(hooks), std::move(done));
    settings->build(parts.body_layout, parts.footer);
    present(unfinished.release());
    return settings;
}

// With `window` as QObject parent this object dies with it, so the pointer that open() returns is
// no longer valid once the window is deleted.
SettingsWindow::SettingsWindow(QWidget* window, SettingsHooks hooks, Done done)
    : QObject(window), window_(window), hooks_(std::move(hooks)), done_(std::move(done)) {}

void SettingsWindow::build(QVBoxLayout* body, QWidget* footer) {
    const TraySettings cfg = hooks_.config.get();
    opening_language_ = parse_locale(cfg.language);
    form_ = install_tray_config_form(
        body, hooks_.texts, cfg,
        {hooks_.update_status(), hooks_.open_url, hooks_.autostart.enabled()});
    // Read before the user can touch the theme box, whose picks go live at once; cancel() puts
    // this value back.
    opening_appearance_ = appearance_setting();
    window_->installEventFilter(this);
    QPushButton* save_button = install_tray_config_buttons(
        footer, hooks_.texts, [this] { save(); }, [this] { cancel(); });
    bind_window_keys(window_, save_button, [this] { cancel(); });
    connect(form_.cf_test, &QPushButton::clicked, this, &SettingsWindow::on_cf_test);
    connect(form_.worker_test, &QPushButton::clicked, this, &SettingsWindow::on_cfworker_test);
}

// Closing the window by its frame counts as Cancel. finished_ keeps a Close event that arrives
// after finish() from running done_ a second time, and returning false lets the window handle the
// event as usual.
bool SettingsWindow::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Close && !finished_) cancel();
    return false;
}

void SettingsWindow::save() {
    // If a message box runs its own event loop, a second Save can arrive while the first still
    // waits for an answer; saving_ turns it away. The rollback below resets the flag on every
    // return.
    if (saving_ || finished_) return;
    const QScopedValueRollback running(saving_, true);
    const auto checked =
        validate_config_form(hooks_.texts, form_.values(), default_config().to_json());
    if (const auto* message = std::get_if<std::string>(&checked)) {
        hooks_.boxes.show_error(*message, hooks_.texts.t("app.error_title"), window_);
        return;
    }
    // Comes before the comparison because the tick is not in the record: a change of it alone must
    // still take effect. If it fails, no settings are written.
    if (!apply_start_at_login()) return;
    const TrayConfig& record = std::get<TrayConfig>(checked);
    const TrayConfig live = hooks_.config.get().to_json();
    bool changed = false, proxy_changed = false;
    for (const auto& [key, value] : record.items()) {
        if (!differs(live, key, value)) continue;
        changed = true;
        // A new theme alone sets `changed` but not `proxy_changed`, so it is saved without the
        // restart question; a new port sets both.
        proxy_changed = proxy_changed || is_proxy_setting(key);
    }
    if (!changed) {
        restore_language();
        finish();
        return;
    }
    const TraySettings merged = with_record(live, record);
    try {
        // The file comes before the live settings: if writing fails, the program keeps running on
        // the old ones and the form keeps the edits.
        save_config(hooks_.paths, merged);
    } catch (const std::exception& error) {
        tray_log().error("Cannot save the settings: {}", error.what());
        hooks_.boxes.show_error(hooks_.texts.t("dialog.save_failed", {{"error", error.what()}}), {},
                                window_);
        return;
    }
    hooks_.config.set(merged);
    hooks_.texts.set_language(record.value("language", std::string()));
    tray_log().info("Config saved: {}", masked_settings(record));
    hooks_.refresh_menu();
    if (!proxy_changed) {
        finish();
        return;
    }
    const bool restart = hooks_.boxes.ask_yes_no(hooks_.texts.t("dialog.restart_body"),
                                                 hooks_.texts.t("dialog.restart_title"), window_);
    // finish() schedules the deletion of this object and runs done_, so the callback is copied
    // first and the restart does not depend on hooks_.
    const auto restart_proxy = hooks_.restart_proxy;
    finish();
    if (restart) restart_proxy(merged);
}

bool SettingsWindow::apply_start_at_login() {
    const bool on = form_.start_at_login->isChecked();
    // Asks for the present state instead of the one at opening, so an entry changed elsewhere in
    // the meantime is taken into account.
    if (on == hooks_.autostart.enabled()) return true;
    const auto failure = hooks_.autostart.change(on);
    if (failure)
        hooks_.boxes.show_error(hooks_.texts.t("dialog.autostart_failed", {{"error", *failure}}),
                                {}, window_);
    return !failure;
}

// The Cloudflare-proxy test: the own domains when they are ticked, else the
// engine's current list, tried automatically.
void SettingsWindow::on_cf_test() {
    std::vector<std::string> domains;
    // A ticked box whose text yields no domain leaves the list empty, and the automatic test runs.
    if (form_.own_domains->isChecked())
        domains = coerce_domain_list(std::vector{form_.cfproxy_user_domain->text().toStdString()});
    const auto timeout = hooks_.probe_timeout;
    const InterfaceTexts& texts = hooks_.texts;
    if (!domains.empty()) {
        run_test(
            form_.cf_test,
            [&texts, domains, timeout](std::stop_token stop) {
                return multi_connectivity_results_text(
                    texts, texts.t("connectivity.cfproxy_title"),
                    run_cfproxy_multi_test(texts, domains, timeout, stop), "kws");
            },
            "CF proxy test failed: {}");
        return;
    }
    run_test(
        form_.cf_test,
        [&texts, list = hooks_.balancer_domains, timeout](std::stop_token stop) {
            const auto [chosen, merged] = run_cfproxy_auto_test(texts, list(), timeout, stop);
            return connectivity_results_text(texts, texts.t("connectivity.cfproxy_title"), merged,
                                             chosen.value_or(""), "DC", true,
                                             texts.t("connectivity.cf_auto_fail"));
        },
        "CF proxy auto-test failed: {}");
}

void SettingsWindow::on_cfworker_test() {
    const auto domains =
        coerce_domain_list(std::vector{form_.cfproxy_worker_domain->text().toStdString()});
    if (domains.empty()) return;
    const auto timeout = hooks_.probe_timeout;
    const InterfaceTexts& texts = hooks_.texts;
    run_test(
        form_.worker_test,
        [&texts, domains, timeout](std::stop_token stop) {
            return multi_connectivity_results_text(
                texts, texts.t("connectivity.cfworker_title"),
                run_cfworker_multi_test(texts, domains, timeout, stop), "DC");
        },
        "CF worker test failed: {}", form_.cfproxy_worker_domain);
}

// Runs `test` on a worker with `button` loading meanwhile; the result box and the
// button's return reach the window through the GUI thread; a stop cuts the test short.
// With `worker_entry` the button's state then follows that entry again.
void SettingsWindow::run_test(QPushButton* button, std::function<ResultText(std::stop_token)> test,
                              const char* failure_line, QLineEdit* worker_entry) {
    button->setText(qt(hooks_.texts, "button.test_loading"));
    button->setEnabled(false);
    // The window may be closed while the test runs. A QPointer turns null when its widget is
    // deleted, where a plain pointer would dangle.
    QPointer<QPushButton> guarded = button;
    QPointer<QLineEdit> entry = worker_entry;
    // Taken as references so that the closures need not capture `this`; the objects behind them
    // must outlive the window.
    MessageBoxes& boxes = hooks_.boxes;
    const InterfaceTexts& texts = hooks_.texts;
    hooks_.run_in_background([test = std::move(test), failure_line, guarded, entry, &boxes,
                              &texts](std::stop_token stop) -> std::function<void()> {
        // Stays empty if the test throws: the error goes to the log, no box appears, and the
        // button is still restored.
        std::optional<ResultText> text;
        try {
            text = test(std::move(stop));
        } catch (const std::exception& error) {
            engine_log().error(fmt::runtime(failure_line), error.what());
        }
        return [text, guarded, entry, &boxes, &texts] {
            // About the window while it is open.
            QWidget* over = guarded ? guarded->window() : nullptr;
            if (text) boxes.msgbox(MessageKind::info, text->message, text->title, over);
            // Tested after the message box, since the window can be deleted while the box is open.
            if (!guarded) return;
            guarded->setText(qt(texts, "button.test"));
            // Enabled first, then synced: if the field was emptied during the test, the next line
            // disables the button again.
            guarded->setEnabled(true);
            if (entry) sync_cfworker_test_button(guarded, *entry);
        };
    });
}

void SettingsWindow::cancel() {
    set_live_appearance(opening_appearance_);
    restore_language();
    finish();
}

void SettingsWindow::restore_language() {
    hooks_.texts.set_language(opening_language_);
    // Follows set_language so that the menu is refreshed in the restored language.
    hooks_.refresh_menu();
}

void SettingsWindow::finish() {
    finished_ = true;
    window_->hide();
    // Deletion waits for the event loop because this runs inside a slot or event filter of the
    // same window; done_ can therefore still be called below.
    window_->deleteLater();
    done_();
}

}  // namespace quillmoor
