#include "gui_thread.hpp"

namespace quillmoor {

namespace {

struct GuiCalls {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool closed = false;
};

GuiCalls& gui_calls() {
    static GuiCalls calls;
    return calls;
}

}  // namespace

namespace detail {

std::mutex& gui_call_mutex() {
    return gui_calls().mutex;
}

std::condition_variable_any& gui_call_changed() {
    return gui_calls().changed;
}

bool gui_calls_closed_locked() {
    return gui_calls().closed;
}

}  // namespace detail

bool on_gui_thread() {
    const auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool gui_accepts_calls() {
    if (!QCoreApplication::instance()) return false;
    std::lock_guard lock(detail::gui_call_mutex());
    return !gui_calls().closed;
}

void close_gui_calls() {
    std::lock_guard lock(detail::gui_call_mutex());
    gui_calls().closed = true;
    detail::gui_call_changed().notify_all();
}

void open_gui_calls() {
    std::lock_guard lock(detail::gui_call_mutex());
    gui_calls().closed = false;
}

}  // namespace quillmoor
