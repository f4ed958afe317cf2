// Calls from any thread into the GUI thread, the one thread that touches widgets.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace quillmoor {

bool on_gui_thread();

// Whether the GUI thread still takes calls: an application exists and its loop has not
// been closed for calls.
bool gui_accepts_calls();

// Ends the GUI thread's service: callers waiting for a call that will never run are
// released with nothing, and later calls return nothing at once.
void close_gui_calls();
// Opens it again (tests start several GUI sessions in one process).
void open_gui_calls();

namespace detail {
std::mutex& gui_call_mutex();
std::condition_variable_any& gui_call_changed();
bool gui_calls_closed_locked();

// `f`'s result, or true for a function that returns nothing.
template <typename F>
auto result_of(F& f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f();
        return true;
    } else {
        return f();
    }
}
}  // namespace detail

// Queues `f` to run on the GUI thread and returns at once: how workers report back
// without waiting for the user. Dropped when `context` is destroyed before it runs, or
// when the GUI thread takes no calls.
template <typename F>
void post_to_gui_thread(QObject* context, F f) {
    if (!gui_accepts_calls()) return;
    QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection);
}

// Runs `f` on the GUI thread and returns its result; on the GUI thread itself it runs at
// once. Nothing when the GUI thread takes no calls, its loop ends before running `f`, or
// `stop` is requested before `f` has finished.
template <typename F, typename Result = decltype(detail::result_of(std::declval<F&>()))>
std::optional<Result> call_on_gui_thread(F f, std::stop_token stop = {}) {
    if (!gui_accepts_calls()) return std::nullopt;
    if (on_gui_thread()) return detail::result_of(f);

    struct Call {
        std::optional<Result> result;
        bool finished = false;
    };
    auto call = std::make_shared<Call>();
    // Posted under the mutex, which the GUI thread takes before it looks at the call:
    // Qt's event queue orders the two threads too, but ThreadSanitizer cannot see
    // inside Qt, and this hand-over it can.
    std::unique_lock lock(detail::gui_call_mutex());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [call, f = std::move(f)]() mutable {
            { std::lock_guard posted(detail::gui_call_mutex()); }
            std::optional<Result> result = detail::result_of(f);
            std::lock_guard lock(detail::gui_call_mutex());
            call->result = std::move(result);
            call->finished = true;
            detail::gui_call_changed().notify_all();
        },
        Qt::QueuedConnection);
    detail::gui_call_changed().wait(
        lock, stop, [&] { return call->finished || detail::gui_calls_closed_locked(); });
    return call->result;
}

}  // namespace quillmoor
