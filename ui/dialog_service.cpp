#include "dialog_service.hpp"

#include <memory>
#include <utility>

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
// GUI thread. Guarded by the GUI thread's door, so that closing it wakes the waiters too.
struct Finish {
    bool finished = false;
    QPointer<QEventLoop> loop;
};

void finish(GuiThread& gui, const std::shared_ptr<Finish>& state) {
    bool first = false;
    gui.update([&] { first = !std::exchange(state->finished, true); });
    if (first && state->loop)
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

bool ensure_dialog_thread(GuiThread& gui, std::string_view appearance) {
    const auto applied =
        gui.call([mode = std::string(appearance)] { apply_first_appearance(mode); });
    return applied.has_value();
}

void run_dialog(GuiThread& gui, BuildWindow build) {
    auto state = std::make_shared<Finish>();
    const Done done = [&gui, state] { finish(gui, state); };
    if (on_gui_thread()) {
        if (!gui.accepts_calls()) return;
        QEventLoop loop;
        state->loop = &loop;
        build_logging_failure(build, done);
        if (gui.holds([&] { return state->finished; })) return;
        loop.exec();
        return;
    }
    const auto posted =
        gui.call([build = std::move(build), done] { build_logging_failure(build, done); });
    if (!posted) return;
    gui.wait_until([&] { return state->finished; });
}

}  // namespace quillmoor
