/*
 * Accepts plain TCP connections, reads the init from each and then sends every later chunk back,
 * re-encrypted for the reply direction. The serving coroutines record DC indexes and byte counts
 * under a mutex, and test threads read them through the accessors.
 */
#include "test_tcp_dc.hpp"

#include <mutex>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "accepting_server.hpp"

namespace quillmoor::peers {

using asio::ip::tcp;

struct TestTcpDc::Server {
    explicit Server(const TcpDcOptions& options)
        : close_after_init(options.close_after_init),
          accepting({asio::ip::make_address(options.address), options.port},
                    [this](tcp::socket socket) { return serve(std::move(socket)); }) {}

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            Bytes init(init_size);
            // Waits for all init_size bytes. If the peer closes earlier, this throws into the
            // handler below and no init is recorded.
            co_await asio::async_read(socket, asio::buffer(init), asio::use_awaitable);
            auto relay = decode_relay_init(init);
            if (!relay) co_return;
            // Recorded before the close_after_init check, so connections that are ended right away
            // show up in inits() too.
            record_init(relay->dc_index);
            if (close_after_init) co_return;
            Bytes chunk(64 * 1024);
            for (;;) {
                const std::size_t n =
                    co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
                const auto data = std::span(chunk).first(n);
                // Decrypts in place, then encrypts the same n bytes for the way back. Both streams
                // must advance by exactly what was read, or later chunks would turn to noise.
                relay->streams.forward.apply_in_place(data);
                relay->streams.backward.apply_in_place(data);
                co_await asio::async_write(socket, asio::buffer(data.data(), n),
                                           asio::use_awaitable);
                // Locked only after the write has finished and released at the end of each round,
                // so the coroutine does not suspend while holding it.
                std::lock_guard lock(mutex);
                echoed += n;
            }
        } catch (const std::system_error&) {
            // The proxy closed the connection.
        }
    }

    void record_init(std::int16_t dc_index) {
        std::lock_guard lock(mutex);
        dc_indexes.push_back(dc_index);
    }

    bool close_after_init;
    mutable std::mutex mutex;
    std::vector<std::int16_t> dc_indexes;
    std::uint64_t echoed = 0;
    AcceptingServer accepting;  // last: its connections use the members above
};

TestTcpDc::TestTcpDc(TcpDcOptions options) : server_(std::make_unique<Server>(options)) {}

TestTcpDc::~TestTcpDc() = default;

std::vector<std::int16_t> TestTcpDc::inits() const {
    std::lock_guard lock(server_->mutex);
    return server_->dc_indexes;
}

std::uint64_t TestTcpDc::echoed_bytes() const {
    std::lock_guard lock(server_->mutex);
    return server_->echoed;
}

}  // namespace quillmoor::peers
