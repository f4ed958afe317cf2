/*
 * Accepts connections, opens one to the target for each, and passes bytes both ways after a delay.
 * Each direction has a Pipe: read_side stamps every chunk with a due time and queues it, and
 * write_side sends the front chunk once that time has come. All coroutines run on the single
 * thread that Impl starts, so queues, timers and sockets need no lock; only the lateness samples,
 * which the owner reads from another thread, are guarded by a mutex.
 */
#include "delay_forwarder.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "bench_common.hpp"

namespace quillmoor::bench {

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// An ended side travels through the queue like data, so the shutdown is delayed too and cannot
// overtake bytes read before it.
struct Held {
    Clock::time_point due;
    Bytes bytes;  // empty: the sender ended its side
};

// One direction of one connection: what was read and is not yet due.
struct Pipe {
    explicit Pipe(const asio::any_io_executor& executor) : wake(executor) {}
    std::deque<Held> queue;
    asio::steady_timer wake;
};

struct Connection {
    Connection(tcp::socket accepted, const asio::any_io_executor& executor)
        : near(std::move(accepted)), far(executor), outward(executor), inward(executor) {}

    // Cancelling the timers matters as much as closing the sockets: a write_side asleep on its
    // timer would not notice the close, and its shared_ptr would keep the connection alive.
    void close() {
        asio::error_code ignored;
        near.close(ignored);
        far.close(ignored);
        outward.wake.cancel();
        inward.wake.cancel();
    }

    tcp::socket near;  // the side that connected to the forwarder
    tcp::socket far;   // towards the target
    Pipe outward;      // near -> far
    Pipe inward;       // far -> near
};

}  // namespace

struct DelayForwarder::Impl {
    Impl(const tcp::endpoint& listen, const tcp::endpoint& target,
         std::chrono::microseconds one_way)
        : target(target), one_way(one_way), acceptor(io, listen) {
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    // Stopping ends io.run() without waiting for queued chunks, and the join makes sure that no
    // coroutine is running when the members are destroyed.
    ~Impl() {
        io.stop();
        thread.join();
    }

    awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(as_tuple);
            if (error) co_return;
            socket.set_option(tcp::no_delay(true));
            auto connection = std::make_shared<Connection>(std::move(socket), io.get_executor());
            asio::co_spawn(io, serve(connection), asio::detached);
        }
    }

    awaitable<void> serve(std::shared_ptr<Connection> c) {
        auto [error] = co_await c->far.async_connect(target, as_tuple);
        if (error) {
            c->close();
            co_return;
        }
        c->far.set_option(tcp::no_delay(true));
        // Only the outward direction starts with the longer hold. With a one_way of 40 ms, the
        // first chunk from the connecting side waits 120 ms, and later ones and all replies 40 ms.
        asio::co_spawn(io, read_side(c, c->near, c->outward, one_way * 3), asio::detached);
        asio::co_spawn(io, write_side(c, c->far, c->outward), asio::detached);
        asio::co_spawn(io, read_side(c, c->far, c->inward, one_way), asio::detached);
        asio::co_spawn(io, write_side(c, c->near, c->inward), asio::detached);
    }

    // `from` and `pipe` are references into the connection, so `c` is held only to keep them alive
    // while this coroutine is suspended.
    awaitable<void> read_side([[maybe_unused]] std::shared_ptr<Connection> c, tcp::socket& from,
                              Pipe& pipe, std::chrono::microseconds first_hold) {
        Bytes buffer(64 * 1024);
        std::chrono::microseconds hold = first_hold;
        for (;;) {
            auto [error, count] = co_await from.async_read_some(asio::buffer(buffer), as_tuple);
            const bool was_empty = pipe.queue.empty();
            // A read error, end of stream included, is queued as the empty chunk that marks the
            // end.
            pipe.queue.push_back(
                {Clock::now() + hold,
                 error
                     ? Bytes()
                     : Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count))});
            hold = one_way;
            // The writer sleeps without a deadline only when the queue is empty. Otherwise it is
            // waiting for the front chunk's due time or writing it, and looks at the queue again
            // by itself.
            if (was_empty) pipe.wake.cancel();
            if (error) co_return;
        }
    }

    awaitable<void> write_side(std::shared_ptr<Connection> c, tcp::socket& to, Pipe& pipe) {
        for (;;) {
            if (!to.is_open()) co_return;
            if (pipe.queue.empty()) {
                // No deadline: only a cancel, from read_side or from close(), ends this wait. The
                // loop then checks the socket and the queue afresh, as it does after every
                // wake-up.
                pipe.wake.expires_at(Clock::time_point::max());
                co_await pipe.wake.async_wait(as_tuple);
                continue;
            }
            Held& next = pipe.queue.front();
            if (Clock::now() < next.due) {
                pipe.wake.expires_at(next.due);
                co_await pipe.wake.async_wait(as_tuple);
                continue;
            }
            record_lateness(Clock::now() - next.due);
            if (next.bytes.empty()) {
                asio::error_code ignored;
                // Closes just the sending half, so the opposite direction can still deliver what
                // it holds.
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            auto [error, written] =
                co_await asio::async_write(to, asio::buffer(next.bytes), as_tuple);
            if (error) {
                c->close();
                co_return;
            }
            // Removed only after the write, which reads straight from the chunk. Meanwhile
            // read_side may append, since push_back on a deque leaves references to its elements
            // valid.
            pipe.queue.pop_front();
        }
    }

    void record_lateness(Clock::duration late) {
        std::lock_guard lock(mutex);
        lateness.push_back(std::chrono::duration<double, std::milli>(late).count());
    }

    const tcp::endpoint target;
    const std::chrono::microseconds one_way;
    // Declared before the acceptor because members are built in this order and the acceptor needs
    // it.
    asio::io_context io;
    tcp::acceptor acceptor;
    mutable std::mutex mutex;
    std::vector<double> lateness;
    std::thread thread;
};

DelayForwarder::DelayForwarder(const tcp::endpoint& listen, const tcp::endpoint& target,
                               std::chrono::microseconds one_way)
    : impl_(std::make_unique<Impl>(listen, target, one_way)) {}

DelayForwarder::~DelayForwarder() = default;

// Returns a copy made under the lock, so it can be called while traffic is still flowing. End
// markers are among the samples.
std::vector<double> DelayForwarder::lateness_ms() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lateness;
}

}  // namespace quillmoor::bench
