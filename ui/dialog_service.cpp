#include "dialog_service.hpp"

#include <memory>

#include <QEventLoop>
#include <QPointer>

#include "errors.hpp"
#include "gui_thread.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"
#include "theme.hpp"

namespace quillmoor {

namespace {

// Set by `done`; waited for by the caller's thread, or by its local event loop on the
// GUI thread. Guarded, like every GUI call, by the GUI call mutex, so that closing the
// GUI calls wakes its waiters too.
struct Finish {
    bool finished = false;
    QPointer<QEventLoop> loop;
};

void finish(const std::shared_ptr<Finish>& state) {
    std::lock_guard lock(detail::gui_call_mutex());
    if (state->finished) return;
    state->finished = true;
    detail::gui_call_changed().notify_all();
    if (state->loop)
        QMetaObject::invokeMethod(state->loop, &QEventLoop::quit, Qt::QueuedConnection);
}

void build_logging_failure(const BuildWindow& build, const Done& done) {
    try {
        build(done);
    } catch (const std::exception& error) {
        tray_log().error("Failed to build a window: {}", describe(error));
        done();
    }
}

}  // namespace

bool ensure_dialog_thread(std::string_view appearance) {
    const auto applied =
        call_on_gui_thread([mode = std::string(appearance)] { apply_first_appearance(mode); });
    return applied.has_value();
}

void run_dialog(BuildWindow build) {
    auto state = std::make_shared<Finish>();
    const Done done = [state] { finish(state); };
    if (on_gui_thread()) {
        if (!gui_accepts_calls()) return;
        QEventLoop loop;
        state->loop = &loop;
        build_logging_failure(build, done);
        {
            std::lock_guard lock(detail::gui_call_mutex());
            if (state->finished) return;
        }
        loop.exec();
        return;
    }
    const auto posted = call_on_gui_thread(
        [build = std::move(build), done] { build_logging_failure(build, done); });
    if (!posted) return;
    std::unique_lock lock(detail::gui_call_mutex());
    detail::gui_call_changed().wait(
        lock, [&] { return state->finished || detail::gui_calls_closed_locked(); });
}

void quit_dialog_thread() {
    close_gui_calls();
}

}  // namespace quillmoor
