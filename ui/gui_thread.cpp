#include "gui_thread.hpp"

namespace quillmoor {

namespace {
bool calls_closed = false;
}  // namespace

namespace detail {

std::mutex& gui_call_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::condition_variable& gui_call_changed() {
    static std::condition_variable changed;
    return changed;
}

bool gui_calls_closed_locked() {
    return calls_closed;
}

}  // namespace detail

bool on_gui_thread() {
    const auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool gui_accepts_calls() {
    if (!QCoreApplication::instance()) return false;
    std::lock_guard lock(detail::gui_call_mutex());
    return !calls_closed;
}

void close_gui_calls() {
    std::lock_guard lock(detail::gui_call_mutex());
    calls_closed = true;
    detail::gui_call_changed().notify_all();
}

void open_gui_calls() {
    std::lock_guard lock(detail::gui_call_mutex());
    calls_closed = false;
}

}  // namespace quillmoor
