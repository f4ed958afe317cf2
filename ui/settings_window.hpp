// The settings window: every setting of config.json but the keep-alive interval,
// in titled cards inside a scrolling body, with Save and Cancel in a footer that
// always stays in view.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app_paths.hpp"
#include "connectivity.hpp"
#include "default_config.hpp"
#include "dialog_service.hpp"
#include "live_config.hpp"
#include "settings_form.hpp"
#include "update_check.hpp"

#include <QString>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace quillmoor {

class MessageBoxes;
struct DialogTheme;

// The form's widgets, read into a TrayConfigForm when the user saves.
struct TrayConfigFormWidgets {
    QLineEdit* host = nullptr;
    QLineEdit* port = nullptr;
    QLineEdit* secret = nullptr;
    QPlainTextEdit* dc = nullptr;
    QCheckBox* verbose = nullptr;
    std::vector<std::pair<std::string, QLineEdit*>> adv_rows;  // buf_kb, pool_size, log_max_mb
    QCheckBox* check_updates = nullptr;
    QCheckBox* cfproxy = nullptr;
    QCheckBox* own_domains = nullptr;
    QLineEdit* cfproxy_user_domain = nullptr;
    QLineEdit* cfproxy_worker_domain = nullptr;
    QComboBox* appearance = nullptr;
    QComboBox* language = nullptr;
    QPushButton* cf_test = nullptr;
    QPushButton* worker_test = nullptr;

    TrayConfigForm values() const;
};

// The Worker Test button is enabled exactly when the Worker field names a domain.
void sync_cfworker_test_button(QPushButton* button, const QLineEdit& entry);

// Work for a worker thread; what it returns then runs on the GUI thread.
using BackgroundWork = std::function<std::function<void()>(std::stop_token stop)>;

// What the window needs from the program around it.
struct SettingsHooks {
    LiveConfig& config;
    MessageBoxes& boxes;
    // The folder whose config.json Save writes.
    AppPaths paths;
    // Gives the tray icon a new menu in the language in force.
    std::function<void()> refresh_menu;
    // Restarts the proxy with these settings on a worker and returns at once.
    std::function<void(const TrayConfig& cfg)> restart_proxy;
    std::function<void(const std::string& url)> open_url;
    // The release check's status, for the updates section.
    std::function<UpdateStatus()> update_status;
    // The Cloudflare-proxied domains the engine uses now, for the automatic test.
    std::function<std::vector<std::string>()> balancer_domains;
    // Bounds each wait of a connectivity probe.
    std::chrono::milliseconds probe_timeout = PROBE_TIMEOUT;
    // Runs the work on a worker and returns at once.
    std::function<void(BackgroundWork work)> run_in_background;
};

inline constexpr int INNER_W = 396;

// The scrolling body and, below it, the footer that keeps its room whatever the body holds.
struct BodyAndFooter {
    QScrollArea* scroll;
    QWidget* body;
    QVBoxLayout* body_layout;
    QWidget* footer;
};
BodyAndFooter tray_settings_scroll_and_footer(QWidget* content);

// A titled card in `body`; returns the card's inner frame, which takes the section's rows.
QWidget* config_section(QVBoxLayout* body, const QString& title, int bottom_spacer = 6);

TrayConfigFormWidgets install_tray_config_form(QVBoxLayout* body, const DialogTheme& theme,
                                               const TrayConfig& cfg, const TrayConfig& defaults,
                                               const SettingsHooks& hooks);

void install_tray_config_buttons(QWidget* footer, std::function<void()> on_save,
                                 std::function<void()> on_cancel);

// Builds and shows one settings window on the GUI thread over a copy of the live
// settings; `done` is called once the window is closed.
void open_settings_window(const SettingsHooks& hooks, Done done);

}  // namespace quillmoor
