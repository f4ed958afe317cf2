/*
 * Runs a connection check in the background and shows its result as a table of rows against
 * routes, with a verdict below. Opening the window or pressing the again button stops the previous
 * run, reads the settings afresh and starts a new run; its report comes back through a function
 * that fills the table. The report and the settings it was made with are kept together, because
 * the cell colours and the copied text are worked out from them later.
 */
#include "check_window.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "connection_check_report.hpp"
#include "i18n.hpp"
#include "qt_text.hpp"
#include "theme.hpp"
#include "window_keys.hpp"

namespace quillmoor {

namespace {

struct OutcomeKey {
    RouteOutcome outcome;
    const char* key;
};
// The cell texts of the outcomes that need no figure.
constexpr OutcomeKey OUTCOME_KEYS[] = {
    {RouteOutcome::refused, "check.outcome.refused"},
    {RouteOutcome::timed_out, "check.outcome.timed_out"},
    {RouteOutcome::reset, "check.outcome.reset"},
    {RouteOutcome::tls_failure, "check.outcome.tls_failure"},
    {RouteOutcome::not_resolved, "check.outcome.not_resolved"},
    {RouteOutcome::not_configured, "check.outcome.not_configured"},
};

std::string route_text(const InterfaceTexts& texts, Route route) {
    return texts.t("check.route." + std::string(route_name(route)));
}

std::string row_text(const InterfaceTexts& texts, const CheckRow& row) {
    return texts.t(row.media ? "check.row_media" : "check.row", {{"dc", std::to_string(row.dc)}});
}

// The colour of a route's cell: the accent when it works, secondary text when it is not
// configured, danger otherwise.
const ColourPair& route_tone(const DialogTheme& theme, const RouteResult& result) {
    if (result.works()) return theme.accent;
    return result.outcome == RouteOutcome::not_configured ? theme.text_secondary : theme.danger;
}

// Runs the check on a worker until it ends or `stop` (the window's, or the worker's own)
// asks it to; the report then goes to the window if it is still there.
BackgroundWork check_work(const QPointer<CheckWindow>& window, const CheckSettings& settings,
                          const std::stop_source& window_stop,
                          const std::function<void(CheckWindow&, CheckReport)>& show) {
    // Captures by value because the work outlives this call. The copied stop source still shares
    // its state with the window's, so a stop requested there reaches the check.
    return [=](std::stop_token worker_stop) -> std::function<void()> {
        std::stop_source stop = window_stop;
        // Passes the worker's own stop on to the shared source, so the check has a single token to
        // watch. If the worker was already asked to stop, this runs at once.
        const std::stop_callback on_worker_stop(worker_stop, [&stop] { stop.request_stop(); });
        CheckReport report = run_connection_check(settings, stop.get_token());
        // A stopped run delivers nothing, so its partial report can't replace what a newer run
        // shows.
        if (stop.stop_requested()) return [] {};
        return [window, show, report = std::move(report)] {
            // Tested when the function runs, not when it is made: the window may have been
            // destroyed in between, which turns the QPointer null.
            if (window) show(*window, report);
        };
    };
}

}  // namespace

std::string check_cell_text(const InterfaceTexts& texts, const RouteResult& result) {
    if (result.works())
        return texts.t("check.outcome.works", {{"ms", std::to_string(result.elapsed.count())}});
    // A refusal with an HTTP status, say 403, names that status; with status 0 it falls through to
    // the plain refused text.
    if (result.outcome == RouteOutcome::refused && result.http_status)
        return texts.t("check.outcome.refused_status",
                       {{"status", std::to_string(result.http_status)}});
    // An outcome that is not in the table gets the general failed text.
    const auto key = std::ranges::find(OUTCOME_KEYS, result.outcome, &OutcomeKey::outcome);
    return texts.t(key == std::end(OUTCOME_KEYS) ? "check.outcome.failed" : key->key);
}

std::string check_verdict_text(const InterfaceTexts& texts, const CheckReport& report) {
    const std::size_t working = report.working_rows();
    if (working == report.rows.size()) return texts.t("check.verdict.all");
    if (working > 0) {
        std::string rows;
        // Names the rows for which no route was chosen, joined by commas, so the reader sees what
        // is still out of reach.
        for (const CheckRow& row : report.rows)
            if (!row.chosen()) rows += (rows.empty() ? "" : ", ") + row_text(texts, row);
        return texts.t("check.verdict.some", {{"rows", rows}});
    }
    std::string text = texts.t("check.verdict.none");
    const LikelyCause cause = report.likely_cause();
    if (cause != LikelyCause::none)
        text += "\n" + texts.t("check.cause." + std::string(cause_name(cause)));
    return text;
}

CheckWindow::CheckWindow(QWidget* window, const DialogTheme& theme, const InterfaceTexts& texts,
                         CheckWindowHooks hooks)
    : QObject(window), texts_(texts), hooks_(std::move(hooks)), theme_(theme) {
    QFrame* frame = main_content_frame(window, CONFIG_DIALOG_FRAME_PAD.width(),
                                       CONFIG_DIALOG_FRAME_PAD.height());
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    table_ = new QTableWidget(frame);
    table_->setObjectName("check-table");
    table_->setColumnCount(static_cast<int>(ROUTES.size()));
    QStringList headers;
    for (Route route : ROUTES) headers << QString::fromStdString(route_text(texts_, route));
    table_->setHorizontalHeaderLabels(headers);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(table_, 1);

    progress_ = new QProgressBar(frame);
    progress_->setObjectName("check-progress");
    // An equal minimum and maximum make Qt show a busy indicator, as the check reports no progress
    // in steps.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    layout->addWidget(progress_);

    verdict_ = new QLabel(frame);
    verdict_->setObjectName("check-verdict");
    verdict_->setWordWrap(true);
    layout->addWidget(verdict_);

    auto* buttons = new QHBoxLayout;
    again_ = new QPushButton(qt(texts_, "check.again"), frame);
    again_->setObjectName("check-again");
    copy_ = new QPushButton(qt(texts_, "check.copy"), frame);
    copy_->setObjectName("check-copy");
    copy_->setProperty("role", "secondary");
    auto* close = new QPushButton(qt(texts_, "button.close"), frame);
    close->setProperty("role", "secondary");
    for (QPushButton* button : {again_, copy_, close}) {
        button->setMinimumHeight(36);
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    QObject::connect(again_, &QPushButton::clicked, this, &CheckWindow::check_again);
    QObject::connect(copy_, &QPushButton::clicked, this, [this] { hooks_.copy(report_text()); });
    QObject::connect(close, &QPushButton::clicked, window, &QWidget::close);
    bind_window_keys(window, again_, [window] { window->close(); });
    // The filter is how this object, which is not a widget itself, learns of the window's style
    // changes.
    window->installEventFilter(this);
    // Comes last because it uses the table, progress bar, verdict and buttons made above.
    check_again();
}

// Asks a running check to end early; it is not waited for, and the work's QPointer covers a late
// result.
CheckWindow::~CheckWindow() {
    running_.request_stop();
}

void CheckWindow::check_again() {
    running_.request_stop();
    // A stop request can't be taken back, so each run needs a new source. The old run keeps its
    // copy of the stopped one.
    running_ = std::stop_source();
    // Kept for the whole run, so that the copied report describes the settings that were checked,
    // even if they have changed since.
    settings_ = hooks_.settings();
    show_running();
    hooks_.run_in_background(check_work(
        this, settings_, running_,
        [](CheckWindow& window, const CheckReport& report) { window.show_report(report); }));
}

bool CheckWindow::eventFilter(QObject*, QEvent* event) {
    // A new style sheet is a new appearance: the cells' colours follow it.
    if (event->type() == QEvent::StyleChange) colour_cells();
    // False lets the event go on to the window, which still has to handle it.
    return false;
}

std::string CheckWindow::report_text() const {
    return check_report_for_support(report_, settings_.config);
}

void CheckWindow::show_running() {
    // Dropping the rows also leaves colour_cells nothing to do if the style changes during a run.
    table_->setRowCount(0);
    progress_->show();
    verdict_->setText(qt(texts_, "check.running"));
    again_->setEnabled(false);
    // Until the run ends, the stored report is still the previous one while the settings are
    // already new; copying would mix the two.
    copy_->setEnabled(false);
}

// Needs an item in every cell and a table that matches report_ row for row and route for column,
// as show_report leaves it.
void CheckWindow::colour_cells() {
    for (int r = 0; r < table_->rowCount(); ++r)
        for (int c = 0; c < table_->columnCount(); ++c)
            table_->item(r, c)->setForeground(colour(route_tone(
                theme_,
                report_.rows[static_cast<std::size_t>(r)].routes[static_cast<std::size_t>(c)])));
}

void CheckWindow::show_report(const CheckReport& report) {
    // Stored before colouring, since colour_cells reads the outcomes from the member and not from
    // the argument.
    report_ = report;
    table_->setRowCount(static_cast<int>(report.rows.size()));
    QStringList rows;
    for (int r = 0; r < table_->rowCount(); ++r) {
        const CheckRow& row = report.rows[static_cast<std::size_t>(r)];
        rows << QString::fromStdString(row_text(texts_, row));
        for (int c = 0; c < table_->columnCount(); ++c) {
            const RouteResult& result = row.routes[static_cast<std::size_t>(c)];
            auto* cell =
                new QTableWidgetItem(QString::fromStdString(check_cell_text(texts_, result)));
            if (!result.detail.empty()) cell->setToolTip(QString::fromStdString(result.detail));
            // The table takes ownership of the cell and deletes it when the rows are cleared.
            table_->setItem(r, c, cell);
        }
    }
    table_->setVerticalHeaderLabels(rows);
    // Only now does every cell have its item, which colour_cells uses without a null check.
    colour_cells();
    progress_->hide();
    verdict_->setText(QString::fromStdString(check_verdict_text(texts_, report)));
    again_->setEnabled(true);
    copy_->setEnabled(true);
}

}  // namespace quillmoor
