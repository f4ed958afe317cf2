// The connection check window: which routes to Telegram work from here, a row per DC and
// a column per route, the verdict in plain words, "Check again" and "Copy report".
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include <QObject>
#include <QPointer>

#include "connection_check.hpp"
#include "gui_thread.hpp"
#include "i18n.hpp"
#include "theme.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QWidget;

namespace quillmoor {

struct CheckWindowHooks {
    // The settings the check probes with, asked at the start of each check.
    std::function<CheckSettings()> settings;
    // Runs the work on a worker and returns at once; what the work returns runs on the GUI
    // thread, and the work may still run after the window has closed.
    std::function<void(BackgroundWork work)> run_in_background;
    // Puts the report on the clipboard.
    std::function<void(const std::string& text)> copy;
};

// One window over one check at a time. It belongs to its top-level widget and goes with
// it; closing the window ends the probes of a check still running at once.
class CheckWindow : public QObject {
public:
    // Builds the window into `window`, in the language in force of `texts`, and starts the
    // first check.
    CheckWindow(QWidget* window, const DialogTheme& theme, const InterfaceTexts& texts,
                CheckWindowHooks hooks);
    ~CheckWindow() override;

    // Starts a check, ending one still running; the table shows it as running meanwhile.
    void check_again();
    // The report's plain text, as "Copy report" copies it.
    std::string report_text() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_running();
    void show_report(const CheckReport& report);
    // Colours the report's cells in the appearance in force.
    void colour_cells();

    const InterfaceTexts& texts_;
    CheckWindowHooks hooks_;
    const DialogTheme theme_;
    CheckSettings settings_;
    CheckReport report_;
    std::stop_source running_;
    QTableWidget* table_ = nullptr;
    QLabel* verdict_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* again_ = nullptr;
    QPushButton* copy_ = nullptr;
};

// The text of one table cell in the language in force: "works, 85 ms", "refused (403)"...
std::string check_cell_text(const InterfaceTexts& texts, const RouteResult& result);
// The verdict in the language in force, with the likely cause when no DC has a route.
std::string check_verdict_text(const InterfaceTexts& texts, const CheckReport& report);

}  // namespace quillmoor
