// What coroutines of one executor wait on until another tells them that what
// they wait for may have come, as with a condition variable: a waiter checks
// its own condition again after every wake-up.
#pragma once

#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/error_code.hpp>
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

// One writer's turn at a stream that several tasks write through, one at a
// time: marks the stream busy, and at its end, however it ends, frees it and
// wakes the tasks waiting on `done`. A turn that ends without finish(), by an
// exception such as a cancelled task's, may have left part of a record or
// frame on the wire: `error` then says so, and nothing is written after it.
class WriterTurn {
public:
    WriterTurn(bool& busy, asio::error_code& error, AsyncCondition& done)
        : busy_(busy), error_(error), done_(done) {
        busy_ = true;
    }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;
    ~WriterTurn() {
        if (!finished_ && !error_) error_ = asio::error::operation_aborted;
        busy_ = false;
        try {
            done_.notify_all();
        } catch (const std::system_error&) {
            // Only a broken event loop fails to cancel a timer; the waiters
            // then end with it.
        }
    }

    // The writing ended as `ec` says.
    void finish(const asio::error_code& ec) {
        if (ec) error_ = ec;
        finished_ = true;
    }

private:
    bool& busy_;
    asio::error_code& error_;
    AsyncCondition& done_;
    bool finished_ = false;
};

}  // namespace quillmoor
