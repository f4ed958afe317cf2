// The tray icon, its menu and the menu's actions.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <QIcon>
#include <QObject>
#include <QPointer>

#include "app_paths.hpp"
#include "autostart.hpp"
#include "gui_thread.hpp"
#include "i18n.hpp"
#include "live_config.hpp"
#include "proxy_control.hpp"
#include "settings_window.hpp"
#include "update_check.hpp"
#include "workers.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace quillmoor {

class MessageBoxes;

// How the tray reaches the desktop; tests stand in for it.
struct Desktop {
    // The desktop entry that opens tg: links, if one is registered. It may take seconds and
    // is asked on a worker; a stop ends it with nothing.
    std::function<std::optional<std::string>(std::stop_token)> tg_handler;
    // Opens a file without waiting; throws std::system_error when it cannot.
    std::function<void(const std::string& target)> open;
    // Hands a link to its registered handler and watches it for a moment, on a worker:
    // nothing when the handler took it, else why it could not.
    std::function<std::optional<std::string>(const std::string& link, std::stop_token)> hand_over;

    static Desktop system();
};

class TrayApp : public QObject {
public:
    TrayApp(GuiThread& gui, InterfaceTexts& texts, LiveConfig& config, MessageBoxes& boxes,
            ProxyControl& proxy, AppPaths paths, Desktop desktop = Desktop::system());
    // Joins every worker of the tray, then stops the engine.
    ~TrayApp() override;

    // A new menu in the language in force; the icon's menu is replaced by it.
    QMenu* build_menu();
    // Makes the icon and shows it with its menu and live hover text.
    void show_icon();
    QSystemTrayIcon* tray_icon() const { return icon_; }
    // "Quillmoor · 3 active · ↑ 1.2MB ↓ 8.4MB", from the engines' counters.
    static QString hover_text(const InterfaceTexts& texts, const Stats& figures);
    // "Quillmoor · stopped: the port is taken by another program".
    static QString stopped_text(const InterfaceTexts& texts, const std::string& reason);

    bool exiting() const { return exiting_; }

    // Starts the engine; its failures come as error boxes.
    void start_proxy();
    // The start-up notice of a newer release, on a worker of the tray's.
    void start_update_notice();

    // The menu's default item: the link to Telegram's own handler when one is
    // registered, else copied to the clipboard and confirmed. While the proxy is stopped
    // by a failure, the offer to restart it instead.
    void on_open_in_telegram();
    void on_copy_link();
    void on_show_qr();
    void on_check_connection();
    void on_restart();
    // Opens a settings window and returns while it stays open.
    void on_edit_config();
    void on_open_logs();
    // Writes or removes the autostart entry; a failure is shown and changes nothing.
    void on_start_at_login(bool on);
    void on_exit();

private:
    // An error of the engine's from any thread, at once on the GUI thread, else queued
    // there: its box, and the state it leaves in the icon.
    void report_engine_error(const std::string& text);
    // Runs `work` on a worker and what it returns on the GUI thread; returns at once.
    void run_in_background(std::function<std::function<void()>(std::stop_token)> work);
    // Restarts the engine with `cfg` on a worker.
    void restart_proxy(const TraySettings& cfg);
    // Puts `link` on the clipboard; shows and logs a failure. True when it is there.
    bool copy_to_clipboard(const std::string& link);
    // The link copied and the user told so, in `key`'s words, where no handler took it.
    void copy_instead(const std::string& link, const std::string& masked, const char* key);
    // The icon and its hover text for the proxy's state: running with its figures, or
    // stopped, dimmed, with the reason.
    void refresh_state();
    void offer_restart(const std::string& reason);

    // First: destroyed last, it ends the process if the rest of the destruction takes too long.
    std::jthread force_exit_;
    GuiThread& gui_;
    InterfaceTexts& texts_;
    LiveConfig& config_;
    MessageBoxes& boxes_;
    ProxyControl& proxy_;
    const AppPaths paths_;
    const Autostart autostart_;
    Desktop desktop_;
    UpdateChecker updates_;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* start_at_login_ = nullptr;
    QPointer<SettingsWindow> settings_window_;
    QTimer* hover_timer_ = nullptr;
    QIcon running_icon_;
    QIcon stopped_icon_;
    bool shows_stopped_ = false;
    std::atomic<bool> exiting_ = false;
    // Set from a click's hand-over until its outcome is in: further clicks meanwhile add
    // nothing.
    bool handing_over_ = false;
    // Set while the restart question waits for its answer.
    bool asking_restart_ = false;
    // Last: its threads use the members above.
    Workers workers_;
};

}  // namespace quillmoor
