// Idle, already upgraded WebSocket connections kept ready per key, so most
// sessions start relaying without a connect: the gateway pool per (DC, media)
// and the Cloudflare Worker pool per (DC, Worker domain).
#pragma once

#include "raw_websocket.hpp"
#include "task_group.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace quillmoor {

// Monotonic seconds; tests replace it to age pooled connections.
extern std::function<double()> monotonic_now;

struct PooledSocket {
    std::unique_ptr<RawWebSocket> ws;
    double since = 0;  // when it entered the queue
};

class WsPool {
public:
    static constexpr double WS_POOL_MAX_AGE = 120.0;

    // An idle gateway connection for the key, or nothing; either way a refill
    // for the key is scheduled (with `target_ip` and `domains`) on `executor`.
    std::unique_ptr<RawWebSocket> get(const asio::any_io_executor& executor, int dc,
                                      bool is_media, const std::string& target_ip,
                                      const std::vector<std::string>& domains);
    // Schedules the first fills of every DC of `dc_redirects`; returns at once.
    void warmup(const asio::any_io_executor& executor);
    // Drops every idle connection and stops the refills; fronting off.
    void reset();

    double fronting_until = 0;  // monotonic; 0 = off

private:
    using Key = std::pair<int, bool>;
    // ... private state and helpers are the implementer's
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
};

extern WsPool ws_pool;
extern CfWorkerPool cf_worker_pool;

// "/apiws?dst=<address>&dc=<dc>": what a Worker is asked to reach.
std::string worker_path(const std::string& fallback_dst, int dc);

}  // namespace quillmoor
