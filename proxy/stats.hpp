// Traffic counters and their summary line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quillmoor {

// A count that the engine's thread alone changes and other threads (the tray's hover
// text) read. With one writer an update is a relaxed load and store, no locked add.
class Counter {
public:
    Counter(std::int64_t value = 0) : value_(value) {}
    Counter(const Counter& other) : value_(other.get()) {}
    Counter& operator=(const Counter& other) {
        value_.store(other.get(), std::memory_order_relaxed);
        return *this;
    }

    std::int64_t get() const { return value_.load(std::memory_order_relaxed); }
    operator std::int64_t() const { return get(); }

    Counter& operator+=(std::int64_t n) {
        value_.store(get() + n, std::memory_order_relaxed);
        return *this;
    }
    Counter& operator++() { return *this += 1; }
    Counter& operator--() { return *this += -1; }

private:
    std::atomic<std::int64_t> value_;
};

// Owned by whoever starts engines and handed to each, so that the counts go on
// across restarts; updated only on the running engine's event-loop thread.
struct Stats {
    Counter connections_total;
    Counter connections_active;
    Counter connections_ws;
    Counter connections_tcp_fallback;
    Counter connections_cfproxy;
    Counter connections_fronting;
    Counter connections_bad;
    Counter connections_masked;
    Counter ws_errors;
    Counter bytes_up;
    Counter bytes_down;
    Counter pool_hits;
    Counter pool_misses;
    Counter cf_pool_hits;
    Counter cf_pool_misses;

    std::string summary() const;
};

// 1536 -> "1.5KB"; one decimal, units B to TB.
std::string human_bytes(std::int64_t n);

}  // namespace quillmoor
