// Coroutines started on their own that can later be cancelled together and
// awaited: the server's client sessions.
#pragma once

#include "async_condition.hpp"

#include <cstddef>
#include <list>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

namespace quillmoor {

class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // The task's exceptions are swallowed: a task must handle its own failures.
    void spawn(asio::awaitable<void> task);
    void cancel_all();
    // Returns once no task is running.
    asio::awaitable<void> wait_all();
    std::size_t size() const { return running_.size(); }

private:
    asio::any_io_executor executor_;
    std::list<asio::cancellation_signal> running_;
    AsyncCondition idle_;
};

}  // namespace quillmoor
