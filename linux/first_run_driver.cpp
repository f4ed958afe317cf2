/*
 * Holds up start-up until the first-run window has been dealt with, and leaves a marker file so
 * that later starts pass straight through. The settings are read once and handed to the window as
 * they stood then. The window's finishing callback writes the marker, removes the window and calls
 * done, which lets the caller go on.
 */
#include "first_run_driver.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include <QCoreApplication>
#include <QWidget>

#include "app_icon.hpp"
#include "dialog_service.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"
#include "theme.hpp"
#include "window_keys.hpp"

namespace quillmoor {

namespace {

// Only the file's existence counts, so it stays empty. A failed write is logged and no more, and
// the next start then asks again.
void write_marker(const std::filesystem::path& marker) {
    if (!std::ofstream(marker)) tray_log().warn("Cannot write {}", marker.string());
}

}  // namespace

void show_first_run(GuiThread& gui, const AppPaths& paths, const LiveConfig& config,
                    const InterfaceTexts& texts, std::function<void()> open_in_telegram,
                    PopulateFirstRun populate) {
    // write_marker makes no folder of its own, so the folders must come first.
    paths.ensure_dirs();
    const std::filesystem::path marker = paths.first_run_marker();
    if (std::filesystem::exists(marker)) return;
    const TraySettings cfg = config.get();
    if (!ensure_dialog_thread(gui, cfg.appearance)) {
        write_marker(marker);
        return;
    }
    const auto& host = cfg.host;
    const auto port = cfg.port;
    const auto& secret = cfg.secret;
    run_dialog(gui, [&](const Done& done) {
        const DialogTheme theme = theme_for_platform();
        QWidget* window = create_toplevel(QString::fromStdString(texts.t("app.name")),
                                          FIRST_RUN_SIZE, theme, true, apply_window_icon(texts));
        // Deletes the window if populate throws. Once it is released below, the finishing callback
        // is what removes it.
        std::unique_ptr<QWidget> unfinished(window);
        populate(window, theme, texts, host, port, secret,
                 [window, done, open_in_telegram, marker](bool open_tg) {
                     write_marker(marker);
                     window->hide();
                     window->deleteLater();
                     done();
                     // Queued behind the release of the waiting start-up, so that it goes on
                     // while the confirmation is on screen.
                     if (open_tg)
                         QMetaObject::invokeMethod(QCoreApplication::instance(), open_in_telegram,
                                                   Qt::QueuedConnection);
                 });
        present(unfinished.release());
    });
}

}  // namespace quillmoor
