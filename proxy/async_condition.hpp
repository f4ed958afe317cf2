// What coroutines of one executor wait on until another tells them that what
// they wait for may have come, as with a condition variable: a waiter checks
// its own condition again after every wake-up.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace quillmoor {

class AsyncCondition {
public:
    using executor_type = asio::any_io_executor;

    explicit AsyncCondition(const executor_type& executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}

    executor_type get_executor() { return timer_.get_executor(); }

    // Wakes every waiter there is; those that wait afterwards wait for the next call.
    void notify_all() { timer_.cancel(); }

    // Completes with asio::error::operation_aborted at notify_all(), and so
    // too when the wait is cancelled: either way the waiter looks again.
    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return timer_.async_wait(std::forward<CompletionToken>(token));
    }

private:
    // Never expires: only cancelled.
    asio::steady_timer timer_;
};

}  // namespace quillmoor
