// Runs one engine coroutine to its end on a fresh event loop, for tests.
#pragma once

#include <exception>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace quillmoor::test {

// Drives a coroutine to its end on an event loop made for that call and hands its result or its
// exception to the caller. `run` blocks until the loop has no work left, so anything else the task
// started on that loop has to finish too.
template <typename T>
T run_async(asio::awaitable<T> task) {
    asio::io_context loop;
    std::exception_ptr failure;
    std::optional<T> result;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// An awaitable of void has no value to pass on, so its completion handler takes only the
// exception.
inline void run_async(asio::awaitable<void> task) {
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { failure = e; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quillmoor::test
