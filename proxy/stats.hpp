// Process-wide traffic counters and their summary line.
#pragma once

#include <cstdint>
#include <string>

namespace quillmoor {

// Updated only on the engine's event-loop thread; never reset.
struct Stats {
    std::int64_t connections_total = 0;
    std::int64_t connections_active = 0;
    std::int64_t connections_ws = 0;
    std::int64_t connections_tcp_fallback = 0;
    std::int64_t connections_cfproxy = 0;
    std::int64_t connections_fronting = 0;
    std::int64_t connections_bad = 0;
    std::int64_t connections_masked = 0;
    std::int64_t ws_errors = 0;
    std::int64_t bytes_up = 0;
    std::int64_t bytes_down = 0;
    std::int64_t pool_hits = 0;
    std::int64_t pool_misses = 0;
    std::int64_t cf_pool_hits = 0;
    std::int64_t cf_pool_misses = 0;

    std::string summary() const;
};

extern Stats stats;

// 1536 -> "1.5KB"; one decimal, units B to TB.
std::string human_bytes(std::int64_t n);

}  // namespace quillmoor
