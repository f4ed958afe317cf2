/*
 * Keeps a flag under a mutex and wakes the one registered waiter through its own executor. A set()
 * that comes before the wait is found in the flag; a later one posts a wake-up.
 */
#include "stop_event.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmoor {

void StopEvent::set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    if (waiter_) asio::post(waiter_->get_executor(), [this] { wake(); });
}

bool StopEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

void StopEvent::wake() {
    std::lock_guard lock(mutex_);
    // Checked again because the waiter may have left between the post and this call.
    if (waiter_) waiter_->notify_all();
}

asio::awaitable<void> StopEvent::wait() {
    AsyncCondition woken(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        waiter_ = &woken;
    }
    // Declared after `woken`, so it is destroyed first and waiter_ never points to a dead
    // condition.
    struct Unregister {
        StopEvent& event;
        ~Unregister() {
            std::lock_guard lock(event.mutex_);
            event.waiter_ = nullptr;
        }
    } unregister{*this};
    if (!is_set()) co_await woken.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace quillmoor
