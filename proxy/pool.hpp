// Idle, already upgraded WebSocket connections kept ready per key, so most
// sessions start relaying without a connect: the gateway pool per (DC, media)
// and the Cloudflare Worker pool per (DC, Worker domain).
#pragma once

#include "raw_websocket.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

namespace quillmoor {

// Monotonic seconds; tests replace it to age pooled connections.
extern std::function<double()> monotonic_now;

struct PooledSocket {
    std::unique_ptr<RawWebSocket> ws;
    double since = 0;  // when it entered the queue
};

namespace pool_detail {

// The coroutines a pool starts on its own, cancelled together by reset().
// Unlike a TaskGroup it holds no I/O object, so the process-wide pools may
// outlive the event loops they served.
class Background {
public:
    void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);
    void cancel_all();

private:
    std::list<asio::cancellation_signal> running_;
};

// What both pools share: a first-in first-out queue of idle connections per
// key, at most one refill per key, and reset().
template <typename Key>
class Queues {
public:
    // One connection attempt; it fails by returning nothing or by throwing.
    using Connector = std::function<asio::awaitable<std::unique_ptr<RawWebSocket>>()>;

    std::unique_ptr<RawWebSocket> get(const asio::any_io_executor& executor, const Key& key,
                                      Connector connect);
    void schedule_refill(const asio::any_io_executor& executor, const Key& key, Connector connect);
    void reset();

private:
    asio::awaitable<void> refill(asio::any_io_executor executor, Key key, Connector connect);
    asio::awaitable<void> fill(asio::any_io_executor executor, Key key, Connector connect,
                               std::uint64_t generation);
    void close_quietly(const asio::any_io_executor& executor, std::unique_ptr<RawWebSocket> ws);

    std::map<Key, std::deque<PooledSocket>> idle_;
    std::set<Key> refilling_;
    // Counts resets: a task that resumes after one leaves the state alone.
    std::uint64_t generation_ = 0;
    Background background_;
};

}  // namespace pool_detail

class WsPool {
public:
    static constexpr double WS_POOL_MAX_AGE = 120.0;

    // An idle gateway connection for the key, or nothing; either way a refill
    // for the key is scheduled (with `target_ip` and `domains`) on `executor`.
    std::unique_ptr<RawWebSocket> get(const asio::any_io_executor& executor, int dc, bool is_media,
                                      const std::string& target_ip,
                                      const std::vector<std::string>& domains);
    // Schedules the first fills of every DC of `dc_redirects`; returns at once.
    void warmup(const asio::any_io_executor& executor);
    // Drops every idle connection and stops the refills; fronting off.
    void reset();

    double fronting_until = 0;  // monotonic; 0 = off

private:
    using Key = std::pair<int, bool>;

    pool_detail::Queues<Key>::Connector gateway_connector(std::string target_ip,
                                                          std::vector<std::string> domains);

    pool_detail::Queues<Key> queues_;
};

class CfWorkerPool {
public:
    static constexpr double WS_POOL_MAX_AGE = 100.0;

    std::unique_ptr<RawWebSocket> get(const asio::any_io_executor& executor, int dc,
                                      const std::string& worker_domain,
                                      const std::string& fallback_dst);
    void warmup(const asio::any_io_executor& executor);
    void reset();

private:
    using Key = std::pair<int, std::string>;

    pool_detail::Queues<Key> queues_;
};

extern WsPool ws_pool;
extern CfWorkerPool cf_worker_pool;

// "/apiws?dst=<address>&dc=<dc>": what a Worker is asked to reach.
std::string worker_path(const std::string& fallback_dst, int dc);

}  // namespace quillmoor
