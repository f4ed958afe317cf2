#include "tray_main.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include "app_paths.hpp"
#include "config_file.hpp"
#include "dialog_service.hpp"
#include "first_run_driver.hpp"
#include "gui_thread.hpp"
#include "i18n.hpp"
#include "instance_lock.hpp"
#include "ipv6_notice.hpp"
#include "live_config.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"
#include "message_box.hpp"
#include "proxy_control.hpp"
#include "startup.hpp"
#include "tray_app.hpp"

namespace quillmoor {

namespace {

// SIGINT and SIGTERM, blocked in every thread so that they are read, not delivered.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

bool has_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The platform for a desktop: X, through Xwayland too, unless only Wayland is there.
QByteArray desktop_platform() {
    return has_env("WAYLAND_DISPLAY") && !has_env("DISPLAY") ? "wayland" : "xcb";
}

// The application, or nothing where no display can be reached. A platform named in
// QT_QPA_PLATFORM gets the offscreen one as its fallback, so that an unreachable
// display means console mode rather than an abort.
std::unique_ptr<QApplication> make_application(int& argc, char** argv) {
    if (!has_env("QT_QPA_PLATFORM") && !has_env("DISPLAY") && !has_env("WAYLAND_DISPLAY"))
        return nullptr;
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    qputenv("QT_QPA_PLATFORM", (chosen.isEmpty() ? desktop_platform() : chosen) + ";offscreen");
    auto app = std::make_unique<QApplication>(argc, argv);
    app->setQuitOnLastWindowClosed(false);
    return app;
}

bool tray_available(const QApplication* app) {
    return app && QSystemTrayIcon::isSystemTrayAvailable();
}

void run_console(GuiThread& gui, const LiveConfig& config, MessageBoxes& boxes,
                 ProxyControl& proxy) {
    tray_log().error("No system tray or image support is available; running in console mode");
    gui.close();
    proxy.start(config.get(), [&boxes](const std::string& text) { boxes.show_error(text); });
    const sigset_t stop_set = stop_signals();
    int received = 0;
    while (sigwait(&stop_set, &received) != 0) {
    }
    proxy.stop();
}

// Turns SIGINT and SIGTERM into Exit, as the desktop's logout sends them.
void exit_on_signals(TrayApp& tray) {
    const sigset_t stop_set = stop_signals();
    const int fd = ::signalfd(-1, &stop_set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &tray);
    QObject::connect(notifier, &QSocketNotifier::activated, &tray, [fd, &tray] {
        signalfd_siginfo info;
        while (::read(fd, &info, sizeof info) == sizeof info) {
        }
        tray.on_exit();
    });
}

// The tray's workers and the engine end with `tray`, before "Tray app exited".
void run_tray_loop(GuiThread& gui, InterfaceTexts& texts, const AppPaths& paths, LiveConfig& config,
                   MessageBoxes& boxes, ProxyControl& proxy) {
    TrayApp tray(gui, texts, config, boxes, proxy, paths);
    tray.start_proxy();
    tray.start_update_notice();
    exit_on_signals(tray);
    show_first_run(gui, paths, config, texts, [&tray] { tray.on_open_in_telegram(); });
    if (!tray.exiting()) {
        check_ipv6_warning(
            paths, texts, [&tray, &boxes](const std::string& text, const std::string& title) {
                post_to_gui_thread(&tray, [&boxes, text, title] { boxes.show_info(text, title); });
            });
        // The menu takes the look the windows have.
        ensure_dialog_thread(gui, config.get().appearance);
        tray.show_icon();
        tray_log().info("Tray icon running");
        QApplication::exec();
    }
    gui.close();
}

int run_tray(GuiThread& gui, InterfaceTexts& texts, const AppPaths& paths, QApplication* app,
             MessageBoxes& boxes) {
    LiveConfig config(load_config(paths, texts));
    bootstrap(paths, config.get());
    ProxyControl proxy(texts, {});
    if (!tray_available(app)) {
        run_console(gui, config, boxes, proxy);
        return 0;
    }
    run_tray_loop(gui, texts, paths, config, boxes, proxy);
    tray_log().info("Tray app exited");
    return 0;
}

std::string program_file_name(char** argv) {
    return argv[0] ? std::filesystem::path(argv[0]).filename().string() : "quillmoor";
}

}  // namespace

int tray_main(int argc, char** argv) {
    const sigset_t stop_set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    // Made before the application, so that they outlive every call still queued there.
    InterfaceTexts texts;
    GuiThread gui;
    const auto app = make_application(argc, argv);
    QtMessageBoxes boxes(gui, texts);
    const AppPaths paths = choose_app_paths();
    // Held until the program returns; its file goes with it.
    std::optional<InstanceLock> lock;
    try {
        texts.set_language(detect_system_language(texts.locales_dir()));
        lock = InstanceLock::acquire(paths);
        if (!lock) {
            boxes.show_info(texts.t("dialog.already_running"), program_file_name(argv));
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << "quillmoor: " << error.what() << '\n';
        return 1;
    }
    int status = 1;
    try {
        status = run_tray(gui, texts, paths, app.get(), boxes);
    } catch (const std::exception& error) {
        std::cerr << "quillmoor: " << error.what() << '\n';
    }
    return status;
}

}  // namespace quillmoor
