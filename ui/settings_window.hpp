// The settings window: every setting of config.json but the keep-alive interval,
// in titled cards inside a scrolling body, with Save and Cancel in a footer that
// always stays in view.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>

#include "app_paths.hpp"
#include "autostart.hpp"
#include "connectivity.hpp"
#include "dialog_service.hpp"
#include "gui_thread.hpp"
#include "i18n.hpp"
#include "live_config.hpp"
#include "settings_sections.hpp"
#include "update_check.hpp"

class QLineEdit;
class QPushButton;
class QWidget;

namespace quillmoor {

class MessageBoxes;

// What the window needs from the program around it. The window calls every hook on the
// GUI thread; none of them may wait for work to finish.
struct SettingsHooks {
    // The live settings: read when the window opens, replaced by Save.
    LiveConfig& config;
    MessageBoxes& boxes;
    // The window speaks its language; Save and Cancel set it.
    InterfaceTexts& texts;
    // The folder whose config.json Save writes.
    AppPaths paths;
    // The entry that starts the tray at login, which Save writes or removes.
    Autostart autostart;
    // Gives the tray icon a new menu in the language in force.
    std::function<void()> refresh_menu;
    // Restarts the proxy with these settings on a worker and returns at once.
    std::function<void(const TraySettings& cfg)> restart_proxy;
    std::function<void(const std::string& url)> open_url;
    // The release check's status, for the updates section; asked once, as the window opens.
    std::function<UpdateStatus()> update_status;
    // The Cloudflare-proxied domains the engine uses now, for the automatic test; asked
    // from the background work.
    std::function<std::vector<std::string>()> balancer_domains;
    // Bounds each wait of a connectivity probe.
    std::chrono::milliseconds probe_timeout = PROBE_TIMEOUT;
    // Runs the work on a worker and returns at once; what the work returns runs on the
    // GUI thread, and the work may still run after the window has closed.
    std::function<void(BackgroundWork work)> run_in_background;
};

// One settings window over a copy of the live settings. It belongs to its top-level
// widget and goes with it when closed by Save, Cancel or the close button.
class SettingsWindow : public QObject {
public:
    // Builds and shows a window on the GUI thread; `done` is called once it has closed.
    static SettingsWindow* open(SettingsHooks hooks, Done done);

    QWidget* window() const { return window_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SettingsWindow(QWidget* window, SettingsHooks hooks, Done done);

    void build(QVBoxLayout* body, QWidget* footer);
    void save();
    // Writes or removes the autostart entry as the check box says; false, with the
    // user told why, when that failed.
    bool apply_start_at_login();
    void on_cf_test();
    void on_cfworker_test();
    void run_test(QPushButton* button, std::function<ResultText(std::stop_token)> test,
                  const char* failure_line, QLineEdit* worker_entry = nullptr);
    void cancel();
    void restore_language();
    void finish();

    QWidget* window_;
    SettingsHooks hooks_;
    Done done_;
    TrayConfigFormWidgets form_;
    LocaleEnum opening_language_ = DEFAULT_LOCALE;
    std::string opening_appearance_;
    bool finished_ = false;
    // Set while Save runs: its boxes wait in loops of their own, in which a second Save
    // must not start.
    bool saving_ = false;
};

}  // namespace quillmoor
