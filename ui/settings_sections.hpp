// The settings window's form: its titled sections, the widgets they hold and the footer's
// buttons, built from the settings they start with.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "i18n.hpp"
#include "settings_form.hpp"
#include "tray_settings.hpp"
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
    // Not a setting of config.json: the autostart entry is.
    QCheckBox* start_at_login = nullptr;
    QPushButton* cf_test = nullptr;
    QPushButton* worker_test = nullptr;

    TrayConfigForm values() const;
};

// What the form shows besides the settings, and where its links lead.
struct FormContext {
    // The release check's status, for the updates section.
    UpdateStatus update_status;
    // Opens a page in the browser.
    std::function<void(const std::string& url)> open_url;
    // Whether the autostart entry exists as the window opens.
    bool starts_at_login = false;
};

// The Worker Test button is enabled exactly when the Worker field names a domain.
void sync_cfworker_test_button(QPushButton* button, const QLineEdit& entry);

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

// Every section, in the language of `cfg` (which it sets in `texts`), showing `cfg`'s values.
TrayConfigFormWidgets install_tray_config_form(QVBoxLayout* body, InterfaceTexts& texts,
                                               const TraySettings& cfg, const FormContext& context);

// Save and Cancel; returns Save, the window's primary button.
QPushButton* install_tray_config_buttons(QWidget* footer, const InterfaceTexts& texts,
                                         std::function<void()> on_save,
                                         std::function<void()> on_cancel);

}  // namespace quillmoor
