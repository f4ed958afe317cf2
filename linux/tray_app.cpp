/*
 * Puts the icon in the tray and carries out the commands of its menu. A command begins on the GUI
 * thread; work that may take long goes to workers_, and its outcome comes back through
 * post_to_gui_thread to touch icons, flags and message boxes. Engine errors take the same way
 * back. A timer polls the proxy, so that tooltip and icon follow its state, and a rebuilt menu
 * replaces the old one when settings change. At exit the event loop ends first, and the destructor
 * then joins the workers before it stops the proxy.
 */
#include "tray_app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app_icon.hpp"
#include "branding.hpp"
#include "check_window.hpp"
#include "config.hpp"
#include "desktop_open.hpp"
#include "diagnostics.hpp"
#include "dialog_service.hpp"
#include "gui_thread.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"
#include "message_box.hpp"
#include "proxy_control.hpp"
#include "proxy_link.hpp"
#include "qr_window.hpp"
#include "qt_text.hpp"
#include "settings_window.hpp"
#include "stats.hpp"
#include "theme.hpp"
#include "window_keys.hpp"

namespace quillmoor {

namespace {

using namespace std::chrono_literals;

// The tooltip holds running counters and is polled; the same tick also notices a proxy that has
// stopped.
constexpr auto HOVER_REFRESH = 3s;
// How long a handler is watched after it took a link: one that ends with an error within
// it did not open the link.
constexpr auto HAND_OVER_WATCH = 2s;
// The time an orderly exit gets, counted from on_exit, before the process is ended by force.
constexpr auto FORCED_EXIT_AFTER = 3s;

// Ends the process at once with status 0 and no clean-up but the log's last lines.
[[noreturn]] void end_process_now() {
    // _Exit flushes nothing itself. The sinks go first, as what they write may still sit in stdio
    // buffers, which fflush(nullptr) then empties.
    root_sinks().flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

// Returns nothing when the link was handed over, otherwise the reason for the log. Only an outcome
// of failed or a system_error counts as a failure; with any other outcome the handler is taken to
// have accepted the link.
std::optional<std::string> hand_over_with_desktop(const std::string& link, std::stop_token stop) {
    try {
        if (launch_and_watch("xdg-open", {link}, HAND_OVER_WATCH, std::move(stop)) ==
            LaunchOutcome::failed)
            return "the handler ended with an error";
        return std::nullopt;
    } catch (const std::system_error& error) {
        return error.what();
    }
}

}  // namespace

Desktop Desktop::system() {
    return {[](std::stop_token stop) { return scheme_handler("tg", 3s, std::move(stop)); },
            open_with_desktop, hand_over_with_desktop};
}

TrayApp::TrayApp(GuiThread& gui, InterfaceTexts& texts, LiveConfig& config, MessageBoxes& boxes,
                 ProxyControl& proxy, AppPaths paths, Desktop desktop)
    : gui_(gui),
      texts_(texts),
      config_(config),
      boxes_(boxes),
      proxy_(proxy),
      paths_(std::move(paths)),
      autostart_(Autostart::for_this_program(paths_)),
      desktop_(std::move(desktop)),
      updates_(update_check_settings(paths_)) {}

// Workers use this object and the proxy, so they are joined first; a restart still under way could
// otherwise start the proxy again after the stop. The menu has no parent and the tray icon does
// not own it, so it is deleted by hand.
TrayApp::~TrayApp() {
    workers_.join_all();
    proxy_.stop();
    delete menu_;
}

void TrayApp::start_proxy() {
    proxy_.start(config_.get(), [this](const std::string& text) { report_engine_error(text); });
}

void TrayApp::start_update_notice() {
    updates_.maybe_notify_update(
        config_.get(), texts_, workers_, [this] { return exiting(); },
        [this](const std::string& text, const std::string& title, std::stop_token stop) {
            // By value: a stop leaves the question to the GUI thread after this returns.
            const auto answer = gui_.call(
                [this, text, title] { return boxes_.ask_yes_no(text, title); }, std::move(stop));
            // No answer, as after a stop, counts as a no.
            return answer.value_or(false);
        });
}

// May be called on any thread: on the GUI thread it reports at once, elsewhere it posts a copy of
// the text. The icon is refreshed before the message box, so that it already shows the stopped
// state while the message is up.
void TrayApp::report_engine_error(const std::string& text) {
    const auto report = [this, text] {
        refresh_state();
        boxes_.show_error(text);
    };
    if (on_gui_thread()) return report();
    post_to_gui_thread(this, report);
}

// Work comes in two halves: the function given runs on a worker and must leave widgets alone, and
// the function it returns runs on the GUI thread, where it may use them.
void TrayApp::run_in_background(std::function<std::function<void()>(std::stop_token)> work) {
    workers_.start("background", [this, work = std::move(work)](std::stop_token stop) {
        post_to_gui_thread(this, work(stop));
    });
}

// Builds a whole new menu, since the first entry's label carries the host and port of the current
// settings. The settings window calls this again through its hooks.
QMenu* TrayApp::build_menu() {
    const TraySettings cfg = config_.get();
    const auto parts = proxy_link_parts(cfg);
    auto* menu = new QMenu;
    const auto add = [this, menu](const QString& label, void (TrayApp::*action)()) {
        return menu->addAction(label, this, action);
    };
    QAction* open =
        add(qt(texts_, "tray.open_telegram", {{"host", parts.link_host}, {"port", parts.port}}),
            &TrayApp::on_open_in_telegram);
    menu->setDefaultAction(open);
    add(qt(texts_, "tray.copy_link"), &TrayApp::on_copy_link);
    add(qt(texts_, "tray.show_qr"), &TrayApp::on_show_qr);
    menu->addSeparator();
    add(qt(texts_, "tray.check_connection"), &TrayApp::on_check_connection);
    add(qt(texts_, "tray.restart"), &TrayApp::on_restart);
    add(qt(texts_, "tray.settings"), &TrayApp::on_edit_config);
    add(qt(texts_, "tray.logs"), &TrayApp::on_open_logs);
    start_at_login_ = menu->addAction(qt(texts_, "tray.start_at_login"));
    start_at_login_->setCheckable(true);
    start_at_login_->setChecked(autostart_.enabled());
    // Connected after the first setChecked, which would otherwise emit toggled and change the
    // autostart entry merely by building the menu.
    connect(start_at_login_, &QAction::toggled, this, &TrayApp::on_start_at_login);
    // The entry may have been removed or made by hand since.
    connect(menu, &QMenu::aboutToShow, this, [this] {
        // Without the blocker, correcting the tick would run on_start_at_login as if the user had
        // clicked.
        const QSignalBlocker quiet(start_at_login_);
        start_at_login_->setChecked(autostart_.enabled());
    });
    menu->addSeparator();
    add(qt(texts_, "tray.exit"), &TrayApp::on_exit);

    // The icon gets the new menu before the old one is deleted, so it is never left with a deleted
    // menu.
    if (icon_) icon_->setContextMenu(menu);
    delete menu_;
    menu_ = menu;
    return menu;
}

void TrayApp::show_icon() {
    const QImage image = load_icon(texts_);
    running_icon_ = QIcon(QPixmap::fromImage(image));
    stopped_icon_ = QIcon(QPixmap::fromImage(dimmed(image)));
    icon_ = new QSystemTrayIcon(running_icon_, this);
    // Needs icon_ to be set already, or the menu would not be attached to it.
    build_menu();
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // A double click comes as a Trigger and then a DoubleClick: one gesture.
                if (why == QSystemTrayIcon::Trigger) on_open_in_telegram();
            });
    // Sets the tooltip now; the timer's first tick comes only after HOVER_REFRESH.
    refresh_state();
    hover_timer_ = new QTimer(this);
    connect(hover_timer_, &QTimer::timeout, this, &TrayApp::refresh_state);
    hover_timer_->start(HOVER_REFRESH);
    icon_->show();
}

QString TrayApp::hover_text(const InterfaceTexts& texts, const Stats& figures) {
    return qt(texts, "tray.hover",
              {{"name", texts.t("app.name")},
               {"active", figures.connections_active.get()},
               {"up", human_bytes(figures.bytes_up)},
               {"down", human_bytes(figures.bytes_down)}});
}

QString TrayApp::stopped_text(const InterfaceTexts& texts, const std::string& reason) {
    return qt(texts, "tray.hover_stopped", {{"name", texts.t("app.name")}, {"reason", reason}});
}

// Must run on the GUI thread. The tooltip is renewed on each call, as its figures change.
void TrayApp::refresh_state() {
    if (!icon_) return;
    const auto failure = proxy_.failure();
    icon_->setToolTip(failure ? stopped_text(texts_, *failure)
                              : hover_text(texts_, proxy_.stats()));
    // The icon is set only on a change: at the first failure true differs from false and the icon
    // is swapped; at the next tick both are true and it stays.
    if (failure.has_value() == shows_stopped_) return;
    shows_stopped_ = failure.has_value();
    icon_->setIcon(shows_stopped_ ? stopped_icon_ : running_icon_);
}

// setText reports no failure, so the text is read back and compared. On false the user has already
// seen the error, and callers need not show another.
bool TrayApp::copy_to_clipboard(const std::string& link) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString text = QString::fromStdString(link);
    clipboard->setText(text);
    if (clipboard->text() == text) return true;
    const std::string error = "the clipboard did not keep the text";
    tray_log().error("Clipboard copy failed: {}", error);
    boxes_.show_error(texts_.t("dialog.copy_fail", {{"error", error}}));
    return false;
}

// A stopped proxy leads to the offer of a restart instead of a link that would not work.
// handing_over_ is set here and cleared in the half that returns to the GUI thread, so clicks in
// between are ignored.
void TrayApp::on_open_in_telegram() {
    if (const auto failure = proxy_.failure()) return offer_restart(*failure);
    if (handing_over_) return;
    handing_over_ = true;
    const TraySettings cfg = config_.get();
    const std::string link = tg_proxy_url(cfg);
    const std::string masked = masked_link(link, cfg);
    run_in_background([this, link, masked](std::stop_token stop) -> std::function<void()> {
        const auto handler = desktop_.tg_handler(stop);
        // Three outcomes: no handler leaves failure empty and the link is copied with
        // dialog.copy_ok; a handler that failed leads to a copy with dialog.handler_failed; a
        // handler that took the link needs nothing more.
        const auto failure = handler ? desktop_.hand_over(link, stop) : std::nullopt;
        if (handler && !failure) tray_log().info("Opening {} with {}", masked, *handler);
        if (failure) tray_log().warn("Could not hand the link to {}: {}", *handler, *failure);
        return [this, link, masked, handed = handler && !failure, failed = failure.has_value()] {
            handing_over_ = false;
            if (!handed)
                copy_instead(link, masked, failed ? "dialog.handler_failed" : "dialog.copy_ok");
        };
    });
}

void TrayApp::offer_restart(const std::string& reason) {
    if (asking_restart_) return;
    // The question can run an event loop of its own, in which the icon may be clicked again; the
    // flag keeps a second question away and is reset however this returns.
    const QScopedValueRollback asking(asking_restart_, true);
    tray_log().info("Open in Telegram while the proxy is stopped: {}", reason);
    if (boxes_.ask_yes_no(texts_.t("dialog.not_running", {{"reason", reason}}))) on_restart();
}

void TrayApp::copy_instead(const std::string& link, const std::string& masked, const char* key) {
    tray_log().info("Copying {}", masked);
    // The message says the link was copied, so it is shown only if the clipboard kept it.
    if (copy_to_clipboard(link)) boxes_.show_info(texts_.t(key, {{"url", link}}));
}

void TrayApp::on_copy_link() {
    const TraySettings cfg = config_.get();
    const std::string link = tg_proxy_url(cfg);
    tray_log().info("Copying link: {}", masked_link(link, cfg));
    copy_to_clipboard(link);
}

void TrayApp::on_show_qr() {
    const TraySettings cfg = config_.get();
    QWidget* window = create_toplevel(qt(texts_, "qr.title"), QR_WINDOW_SIZE, theme_for_platform(),
                                      true, apply_window_icon(texts_));
    populate_qr_window(window, theme_for_platform(), texts_, tg_proxy_url(cfg), cfg.host);
    present(window);
}

void TrayApp::on_check_connection() {
    const DialogTheme theme = theme_for_platform();
    QWidget* window = create_toplevel(qt(texts_, "check.title"), CHECK_WINDOW_SIZE, theme, true,
                                      apply_window_icon(texts_));
    new CheckWindow(window, theme, texts_,
                    {[this] {
                         CheckSettings settings;
                         // Settings that give no proxy config leave the default one in place. All
                         // this is read when the window asks, so a change made while it is open
                         // counts.
                         if (auto config = proxy_config_from(config_.get()))
                             settings.config = *config;
                         settings.cfproxy_domains = proxy_.cfproxy_domains();
                         return settings;
                     },
                     [this](BackgroundWork work) { run_in_background(std::move(work)); },
                     [this](const std::string& report) { copy_to_clipboard(report); }});
    present(window);
}

// Works on a copy of the settings, since the worker outlives this call. The posted refresh shows
// the new state without waiting for the timer.
void TrayApp::restart_proxy(const TraySettings& cfg) {
    workers_.start("restart", [this, cfg](std::stop_token) {
        proxy_.restart(cfg, [this](const std::string& text) { report_engine_error(text); });
        post_to_gui_thread(this, [this] { refresh_state(); });
    });
}

void TrayApp::on_restart() {
    restart_proxy(config_.get());
}

void TrayApp::on_edit_config() {
    // One window: two would each put their own language back on Cancel.
    if (settings_window_) return present(settings_window_->window());
    if (!ensure_dialog_thread(gui_, config_.get().appearance)) {
        boxes_.show_error(texts_.t("dialog.toolkit_missing"));
        return;
    }
    // The members are given by position, so their order must match SettingsHooks.
    const SettingsHooks hooks{
        config_,
        boxes_,
        texts_,
        paths_,
        autostart_,
        [this] { build_menu(); },
        [this](const TraySettings& cfg) { restart_proxy(cfg); },
        open_in_browser,
        [this] { return updates_.get_status(); },
        [this] { return proxy_.cfproxy_domains(); },
        PROBE_TIMEOUT,
        [this](BackgroundWork work) { run_in_background(std::move(work)); },
    };
    settings_window_ = SettingsWindow::open(hooks, [] {});
}

void TrayApp::on_open_logs() {
    const std::string path = paths_.log_file().string();
    tray_log().info("Opening log file: {}", path);
    // A log not yet written gets its own message rather than an error from the desktop.
    if (!std::filesystem::exists(path)) {
        boxes_.show_info(texts_.t("dialog.log_not_found"));
        return;
    }
    try {
        desktop_.open(path);
    } catch (const std::system_error& error) {
        tray_log().error("Could not open the log file: {}", error.what());
        boxes_.show_error(texts_.t("dialog.open_fail", {{"file", path}, {"error", error.what()}}));
    }
}

// change returns the reason when it fails. The tick then goes back to what autostart_ reports,
// with signals blocked, as setChecked would otherwise call this method again.
void TrayApp::on_start_at_login(bool on) {
    const auto failure = autostart_.change(on);
    if (!failure) return;
    const QSignalBlocker quiet(start_at_login_);
    start_at_login_->setChecked(autostart_.enabled());
    boxes_.show_error(texts_.t("dialog.autostart_failed", {{"error", *failure}}));
}

void TrayApp::on_exit() {
    // The first call gets false and exits in order; a second one, made while that is still going
    // on, gets true and ends the process at once.
    if (exiting_.exchange(true)) end_process_now();
    tray_log().info("User requested exit");
    gui_.close();
    // Destroying the jthread requests its stop and joins it, so a clean-up that gets that far
    // within the limit ends the watch; one that hangs longer is cut off.
    force_exit_ = std::jthread([](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "force-exit");
        if (!stopped_within(stop, FORCED_EXIT_AFTER)) end_process_now();
    });
    if (hover_timer_) hover_timer_->stop();
    // exit() rather than quit(): it leaves every loop at once, a first-run window's
    // included, and closes no window (a closed first-run window would count as dealt with).
    QCoreApplication::exit(0);
}

}  // namespace quillmoor
