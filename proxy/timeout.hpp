// A deadline on one asynchronous operation: the operation and a timer race,
// and whichever finishes first, by success or by failure, cancels the other.
#pragma once

#include <chrono>
#include <exception>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmoor {

using Seconds = std::chrono::duration<double>;

inline asio::steady_timer::duration to_timer_duration(Seconds duration) {
    return std::chrono::duration_cast<asio::steady_timer::duration>(duration);
}

inline asio::awaitable<void> sleep_for(Seconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, to_timer_duration(duration));
    co_await timer.async_wait(asio::use_awaitable);
}

// Our own deadline passed. Told apart from an operating system's ETIMEDOUT,
// which carries the same code but means something else to the routing.
class DeadlineExpired : public std::system_error {
public:
    DeadlineExpired() : std::system_error(asio::error::timed_out, "deadline expired") {}
};

// Runs `operation`; throws DeadlineExpired when it takes longer than `limit`.
template <typename T>
asio::awaitable<T> with_timeout(asio::awaitable<T> operation, Seconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, to_timer_duration(limit));
    // Unlike the || operator, wait_for_one also ends the race when the
    // operation fails, so an error is not held back until the deadline.
    auto results = co_await asio::experimental::make_parallel_group(
                       asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
                       timer.async_wait(asio::experimental::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(results)[0] == 1) {
        // A cancellation from outside ends the timer too; that is no deadline.
        const std::error_code timer_error =
            std::get<std::tuple_size_v<decltype(results)> - 1>(results);
        if (timer_error) throw std::system_error(timer_error);
        throw DeadlineExpired();
    }
    if (const std::exception_ptr& failure = std::get<1>(results)) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<2>(results));
}

}  // namespace quillmoor
