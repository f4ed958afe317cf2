// What the fuzz targets share: reading the fuzzer's bytes as choices, an
// in-memory client connection, running coroutines to their end, a private
// scratch folder, and a hard stop when an invariant does not hold.
#pragma once

#include "client_stream.hpp"
#include "crypto.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

namespace quillmoor::fuzz {

// A broken invariant is a finding like a crash: print it and abort so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// The fuzzer's bytes read front to back; past the end everything reads as zero
// or empty, so a target never has to reject a short input.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

    std::uint8_t byte() {
        if (data_.empty()) return 0;
        const std::uint8_t b = data_.front();
        data_ = data_.subspan(1);
        return b;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    ByteView take(std::size_t n) {
        const ByteView taken = data_.first(std::min(n, data_.size()));
        data_ = data_.subspan(taken.size());
        return taken;
    }
    ByteView rest() { return take(data_.size()); }
    std::size_t left() const { return data_.size(); }

private:
    ByteView data_;
};

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A small deterministic generator for piece sizes and the like.
class Chooser {
public:
    explicit Chooser(std::uint32_t seed) : state_(seed * 2654435761u + 1) {
        if (state_ == 0) state_ = 1;  // xorshift stays at zero
    }
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // 1..limit
    std::size_t size_up_to(std::size_t limit) {
        return 1 + next() % std::max<std::size_t>(limit, 1);
    }

private:
    std::uint32_t state_;
};

// A client connection held in memory: `wire` arrives in pieces of at most
// `piece` bytes (0: all at once), the way TCP segments do; a read that waits
// lets the next piece arrive when none is at hand, read_available gives only
// what has arrived. Writes are kept. Behaves as TcpStream does at the end:
// read_available and read_some give 0, read_exactly throws eof.
class MemoryStream final : public ClientStream {
public:
    MemoryStream(ByteView wire, std::size_t piece) : wire_(wire), piece_(piece) {}

    asio::awaitable<void> wait_readable() override {
        arrive();
        co_return;
    }
    std::optional<std::size_t> read_available(std::span<std::uint8_t> buffer) override {
        if (at_hand_ == 0 && !wire_.empty()) return std::nullopt;
        return take(buffer);
    }
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
        arrive();
        co_return take(buffer);
    }
    asio::awaitable<void> read_exactly(std::span<std::uint8_t> buffer) override {
        while (!buffer.empty()) {
            arrive();
            const std::size_t n = take(buffer);
            if (n == 0) throw std::system_error(asio::error::eof);
            buffer = buffer.subspan(n);
        }
        co_return;
    }
    asio::awaitable<void> write(ByteView data) override {
        written.insert(written.end(), data.begin(), data.end());
        co_return;
    }
    void shutdown_send() override {}
    asio::awaitable<void> close(Seconds) override {
        closed = true;
        co_return;
    }

    std::size_t unread() const { return wire_.size(); }

    Bytes written;
    bool closed = false;

private:
    void arrive() {
        if (at_hand_ == 0) at_hand_ = piece_ == 0 ? wire_.size() : std::min(piece_, wire_.size());
    }
    std::size_t take(std::span<std::uint8_t> buffer) {
        const std::size_t n = std::min(buffer.size(), at_hand_);
        std::copy_n(wire_.begin(), n, buffer.begin());
        wire_ = wire_.subspan(n);
        at_hand_ -= n;
        return n;
    }

    ByteView wire_;
    std::size_t piece_;
    std::size_t at_hand_ = 0;  // of wire_, arrived and not yet read
};

// For co_spawn: an exception that leaves a coroutine is one the target did not
// expect, so it ends the run as a crash.
inline void rethrow_failure(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
}

// Runs `io` until its work is done, ready for the next input.
inline void run_to_end(asio::io_context& io) {
    io.restart();
    io.run();
}

// A private folder for this process under $TMPDIR, removed at exit.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillmoor-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_dir(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return dir;
}

inline void write_file(const std::filesystem::path& file, ByteView bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        std::abort();
    }
}

}  // namespace quillmoor::fuzz
