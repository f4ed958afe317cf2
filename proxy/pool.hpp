// Idle, already upgraded WebSocket connections kept ready per key, so most
// sessions start relaying without a connect: the gateway pool per (DC, media)
// and the Cloudflare Worker pool per (DC, Worker domain).
#pragma once

#include "raw_websocket.hpp"
#include "task_group.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace quillmoor {

class Engine;

struct PooledSocket {
    std::unique_ptr<RawWebSocket> ws;
    double since = 0;  // when it entered the queue
};

namespace pool_detail {

// What both pools share: a first-in first-out queue of idle connections per
// key, at most one refill per key, and the coroutines they start on their own.
template <typename Key>
class Queues {
public:
    // One connection attempt; it fails by returning nothing or by throwing.
    using Connector = std::function<asio::awaitable<std::unique_ptr<RawWebSocket>>()>;

    explicit Queues(Engine& engine);

    std::unique_ptr<RawWebSocket> get(const Key& key, Connector connect);
    void schedule_refill(const Key& key, Connector connect);
    // Stops the refills and closes the idle connections; returns once all have ended.
    asio::awaitable<void> shut_down();

private:
    asio::awaitable<void> refill(Key key, Connector connect);
    asio::awaitable<void> fill(const Key& key, const Connector& connect);
    void close_quietly(std::unique_ptr<RawWebSocket> ws);

    Engine& engine_;
    std::map<Key, std::deque<PooledSocket>> idle_;
    std::set<Key> refilling_;
    TaskGroup background_;
};

}  // namespace pool_detail

class WsPool {
public:
    static constexpr double WS_POOL_MAX_AGE = 120.0;

    explicit WsPool(Engine& engine) : engine_(engine), queues_(engine) {}

    // An idle gateway connection for the key, or nothing; either way a refill
    // for the key is scheduled (with `target_ip` and `domains`).
    std::unique_ptr<RawWebSocket> get(int dc, bool is_media, const std::string& target_ip,
                                      const std::vector<std::string>& domains);
    // Schedules the first fills of every DC of `dc_redirects`; returns at once.
    void warmup();
    asio::awaitable<void> shut_down() { return queues_.shut_down(); }

private:
    using Key = std::pair<int, bool>;

    pool_detail::Queues<Key>::Connector gateway_connector(std::string target_ip,
                                                          std::vector<std::string> domains);

    Engine& engine_;
    pool_detail::Queues<Key> queues_;
};

class CfWorkerPool {
public:
    static constexpr double WS_POOL_MAX_AGE = 100.0;

    explicit CfWorkerPool(Engine& engine) : engine_(engine), queues_(engine) {}

    std::unique_ptr<RawWebSocket> get(int dc, const std::string& worker_domain,
                                      const std::string& fallback_dst);
    void warmup();
    asio::awaitable<void> shut_down() { return queues_.shut_down(); }

private:
    using Key = std::pair<int, std::string>;

    pool_detail::Queues<Key>::Connector worker_connector(std::string worker_domain,
                                                         std::string path);

    Engine& engine_;
    pool_detail::Queues<Key> queues_;
};

// "/apiws?dst=<address>&dc=<dc>": what a Worker is asked to reach. The
// connectivity test appends its own key to it.
std::string worker_path(const std::string& fallback_dst, int dc);

}  // namespace quillmoor
