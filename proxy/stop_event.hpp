// A one-shot event that any thread may set and one engine coroutine awaits.
#pragma once

#include "async_condition.hpp"

#include <mutex>

#include <asio/awaitable.hpp>

namespace quillmoor {

class StopEvent {
public:
    // Thread-safe; a set before anyone waits is kept.
    void set();
    bool is_set() const;
    // Returns once the event is set, or when the waiting coroutine is cancelled.
    asio::awaitable<void> wait();

private:
    void wake();

    mutable std::mutex mutex_;
    bool set_ = false;
    AsyncCondition* waiter_ = nullptr;
};

}  // namespace quillmoor
