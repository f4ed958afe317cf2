// The accepted TCP connection as the relays use it, over loopback: writes that
// the socket takes a little at a time, and the turns a busy reader gives the
// other tasks of its thread.
#include "client_stream.hpp"
#include "run_async.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct Connected {
    asio::io_context io;
    tcp::socket near{io};
    tcp::socket far{io};

    Connected() {
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        near.connect(acceptor.local_endpoint());
        far = acceptor.accept();
    }
};

void set_buffer(tcp::socket& socket, int option, int size) {
    ::setsockopt(socket.native_handle(), SOL_SOCKET, option, &size, sizeof size);
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

struct PartsCase {
    const char* name;
    std::vector<std::size_t> sizes;
};

class TcpStreamWriteParts : public testing::TestWithParam<PartsCase> {};

// With small send and receive buffers and a reader taking a little at a time,
// writes are partial and many find the socket full; what arrives must still be
// the parts in order, none skipped or sent twice.
TEST_P(TcpStreamWriteParts, ArriveWholeAndInOrderThroughASocketThatTakesLittleAtATime) {
    Connected pair;
    set_buffer(pair.near, SO_SNDBUF, 16 * 1024);
    set_buffer(pair.far, SO_RCVBUF, 16 * 1024);
    pair.near.set_option(tcp::no_delay(true));
    std::vector<Bytes> parts;
    Bytes expected;
    for (const std::size_t size : GetParam().sizes) {
        parts.push_back(pattern(size, static_cast<std::uint8_t>(parts.size())));
        expected.insert(expected.end(), parts.back().begin(), parts.back().end());
    }
    const std::vector<ByteView> views(parts.begin(), parts.end());
    TcpStream stream(pair.near);
    Bytes received;
    auto write = [&]() -> asio::awaitable<void> {
        co_await stream.write_parts(views);
        pair.near.shutdown(tcp::socket::shutdown_send);
    };
    auto read = [&]() -> asio::awaitable<void> {
        std::uint8_t piece[3000];
        for (;;) {
            auto [ec, n] = co_await pair.far.async_read_some(
                asio::buffer(piece), asio::experimental::as_tuple(asio::use_awaitable));
            received.insert(received.end(), piece, piece + n);
            if (ec) co_return;
        }
    };
    asio::co_spawn(pair.io, write() && read(), asio::detached);
    pair.io.run();
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TcpStreamWriteParts,
    testing::Values(PartsCase{"OneLargePart", {512 * 1024}},
                    PartsCase{"EmptyPartsAmongOthers", {0, 5, 0, 0, 70000, 0, 1, 0}},
                    PartsCase{"MorePartsThanOneCallTakes", std::vector<std::size_t>(150, 1000)},
                    PartsCase{"HeadersBesideRecords",
                              [] {
                                  std::vector<std::size_t> sizes;
                                  for (int i = 0; i < 20; ++i)
                                      sizes.insert(sizes.end(), {5, 16384});
                                  return sizes;
                              }()}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader whose peer keeps it busy must not keep the thread to itself: some
// other task runs between every two chunks it passes on, whether it waited for
// the next one or found it at hand.
TEST(ForEachChunk, OtherTasksRunBetweenEveryTwoChunks) {
    Connected pair;
    constexpr std::size_t total = 8 << 20;
    std::thread writer([&] {
        const Bytes block = pattern(256 * 1024, 0);
        for (std::size_t sent = 0; sent < total; sent += block.size())
            asio::write(pair.far, asio::buffer(block));
        pair.far.shutdown(tcp::socket::shutdown_send);
    });
    TcpStream stream(pair.near);
    std::string turns;
    std::size_t received = 0;
    bool done = false;
    auto read = [&]() -> asio::awaitable<void> {
        co_await for_each_chunk(stream,
                                [&](std::span<std::uint8_t> chunk) -> asio::awaitable<void> {
                                    received += chunk.size();
                                    turns += 'c';
                                    co_return;
                                });
        done = true;
    };
    auto other = [&]() -> asio::awaitable<void> {
        while (!done) {
            turns += 'o';
            co_await asio::post(pair.io, asio::use_awaitable);
        }
    };
    asio::co_spawn(pair.io, read(), asio::detached);
    asio::co_spawn(pair.io, other(), asio::detached);
    pair.io.run();
    writer.join();
    EXPECT_EQ(received, total);
    EXPECT_GT(std::count(turns.begin(), turns.end(), 'c'), 2);
    EXPECT_EQ(turns.find("cc"), std::string::npos) << turns.substr(turns.find("cc") - 20, 60);
}

}  // namespace
}  // namespace quillmoor
