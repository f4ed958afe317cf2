/*
 * Formats the traffic counters as one line of key=value fields, scaling byte counts and showing
 * pool use as hits over lookups. Each counter is loaded on its own, so a line made while the
 * engine runs may mix slightly different moments.
 */
#include "stats.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace quillmoor {

std::string human_bytes(std::int64_t n) {
    static constexpr std::array<const char*, 4> units = {"B", "KB", "MB", "GB"};
    double value = static_cast<double>(n);
    // Kept when all four divisions were needed; larger values stay in TB, however big.
    const char* unit = "TB";
    for (const char* candidate : units) {
        // The magnitude is compared, so -1536 gives "-1.5KB". The unit is chosen before rounding:
        // 1048575 prints as "1024.0KB".
        if (std::fabs(value) < 1024) {
            unit = candidate;
            break;
        }
        value /= 1024;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f%s", value, unit);
    return text;
}

namespace {

std::string hit_ratio(std::int64_t hits, std::int64_t misses) {
    const std::int64_t total = hits + misses;
    // 3 hits and 1 miss give "3/4".
    return total == 0 ? "n/a" : std::to_string(hits) + "/" + std::to_string(total);
}

}  // namespace

std::string Stats::summary() const {
    return "total=" + std::to_string(connections_total) +
           " active=" + std::to_string(connections_active) +
           " ws=" + std::to_string(connections_ws) +
           " tcp_fb=" + std::to_string(connections_tcp_fallback) +
           " cf=" + std::to_string(connections_cfproxy) +
           " front=" + std::to_string(connections_fronting) +
           " bad=" + std::to_string(connections_bad) +
           " masked=" + std::to_string(connections_masked) + " err=" + std::to_string(ws_errors) +
           " pool=" + hit_ratio(pool_hits, pool_misses) +
           " cf_pool=" + hit_ratio(cf_pool_hits, cf_pool_misses) + " up=" + human_bytes(bytes_up) +
           " down=" + human_bytes(bytes_down);
}

}  // namespace quillmoor
