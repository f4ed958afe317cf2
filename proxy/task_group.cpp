/*
 * Holds one cancellation signal for each running coroutine; the list doubles as the count of tasks
 * still alive. cancel_all() only requests the end, so wait_all() must follow where the tasks have
 * to be finished.
 */
#include "task_group.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmoor {

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), idle_(executor_) {}

void TaskGroup::spawn(asio::awaitable<void> task) {
    // A list keeps this entry and its iterator valid while other tasks come and go, as the bound
    // slot and the later erase require.
    auto entry = running_.emplace(running_.end());
    auto finished = [this, entry](const std::exception_ptr&) {
        // The signal still holds co_spawn's cancellation state while this
        // handler runs; drop it only afterwards.
        asio::post(executor_, [this, entry] {
            running_.erase(entry);
            if (running_.empty()) idle_.notify_all();
        });
    };
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(entry->slot(), std::move(finished)));
}

void TaskGroup::cancel_all() {
    // A task may finish during emit, but its erase is posted, so the list does not change under
    // this loop.
    for (auto& signal : running_) signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskGroup::wait_all() {
    while (!running_.empty())
        co_await idle_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace quillmoor
