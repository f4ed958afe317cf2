/*
 * Answers whether the caller is on the GUI thread, and reads or sets the closed state that ends
 * waiting cross-thread calls.
 */
#include "gui_thread.hpp"

namespace quillmoor {

namespace detail {

std::mutex& hand_over_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace detail

bool on_gui_thread() {
    const auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool GuiThread::accepts_calls() const {
    if (!QCoreApplication::instance()) return false;
    std::lock_guard lock(mutex_);
    return !closed_;
}

void GuiThread::close() {
    // Waiters test closed_ in their conditions, so setting it must also wake them, which update
    // does.
    update([this] { closed_ = true; });
}

}  // namespace quillmoor
