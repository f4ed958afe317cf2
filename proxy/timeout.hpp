// A deadline on one asynchronous operation: the operation and a timer race,
// and whichever finishes first cancels the other.
#pragma once

#include <chrono>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmoor {

using Seconds = std::chrono::duration<double>;

inline asio::awaitable<void> sleep_for(Seconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<asio::steady_timer::duration>(duration));
    co_await timer.async_wait(asio::use_awaitable);
}

inline bool is_timeout(const std::system_error& error) {
    return error.code() == asio::error::timed_out;
}

// Runs `operation`; throws std::system_error(asio::error::timed_out) when it
// takes longer than `limit`.
template <typename T>
asio::awaitable<T> with_timeout(asio::awaitable<T> operation, Seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(operation) || sleep_for(limit));
    if (outcome.index() == 1) throw std::system_error(asio::error::timed_out);
    if constexpr (!std::is_void_v<T>) co_return std::get<0>(std::move(outcome));
}

}  // namespace quillmoor
