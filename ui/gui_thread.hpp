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

// Work for a worker thread; what it returns then runs on the GUI thread.
using BackgroundWork = std::function<std::function<void()>(std::stop_token stop)>;

namespace detail {

// Qt's event queue orders a post before the call it carries, but ThreadSanitizer cannot
// see inside Qt. Posting under this lock, and taking it on the receiving thread before
// the call reads anything it captured, shows it that order. It guards no data; it is
// one for the process because the receiver has to reach it without reading a capture.
std::mutex& hand_over_mutex();

template <typename F>
void post_queued(QObject* context, F f) {
    std::lock_guard posting(hand_over_mutex());
    QMetaObject::invokeMethod(
        context,
        [f = std::move(f)]() mutable {
            { std::lock_guard posted(hand_over_mutex()); }
            f();
        },
        Qt::QueuedConnection);
}

}  // namespace detail

// Queues `f` to run on the GUI thread and returns at once: how workers report back
// without waiting for the user. Dropped when `context` is destroyed before it runs, or
// when there is no application.
template <typename F>
void post_to_gui_thread(QObject* context, F f) {
    if (!QCoreApplication::instance()) return;
    detail::post_queued(context, std::move(f));
}

namespace detail {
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

// The door through which other threads call into the GUI thread and wait for what
// they asked. Whoever makes the application owns it, and every thread that calls
// through it has ended before it goes; closing it releases the callers still waiting.
class GuiThread {
public:
    GuiThread() = default;
    GuiThread(const GuiThread&) = delete;
    GuiThread& operator=(const GuiThread&) = delete;

    // Whether calls are taken: an application exists and the door is open.
    bool accepts_calls() const;
    // Ends the service: callers waiting for a call that will never run are released
    // with nothing, and later calls return nothing at once.
    void close();

    // Runs `f` on the GUI thread and returns its result; on the GUI thread itself it
    // runs at once. Nothing when calls are not taken, the loop ends before running `f`,
    // or `stop` is requested before `f` has finished.
    template <typename F, typename Result = decltype(detail::result_of(std::declval<F&>()))>
    std::optional<Result> call(F f, std::stop_token stop = {});

    // Runs `change` under the door's lock and wakes the waiters: how work that ends on
    // the GUI thread tells a caller waiting in wait_until.
    template <typename F>
    void update(F change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }
    // Whether `done` holds, read under the door's lock.
    template <typename Predicate>
    bool holds(Predicate done) const {
        std::lock_guard lock(mutex_);
        return done();
    }
    // Waits until `done` holds (read under the door's lock) or the door closes.
    template <typename Predicate>
    void wait_until(Predicate done) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done() || closed_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool closed_ = false;
};

template <typename F, typename Result>
std::optional<Result> GuiThread::call(F f, std::stop_token stop) {
    if (!accepts_calls()) return std::nullopt;
    if (on_gui_thread()) return detail::result_of(f);

    struct Call {
        std::optional<Result> result;
        bool finished = false;
    };
    auto call = std::make_shared<Call>();
    detail::post_queued(QCoreApplication::instance(), [this, call, f = std::move(f)]() mutable {
        std::optional<Result> result = detail::result_of(f);
        update([&] {
            call->result = std::move(result);
            call->finished = true;
        });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return call->finished || closed_; });
    return call->result;
}

}  // namespace quillmoor
