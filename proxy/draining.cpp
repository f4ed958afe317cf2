#include "draining.hpp"

#include "logging.hpp"

#include <algorithm>
#include <array>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmoor {

namespace {

using asio::ip::tcp;

// Small: a peer still sending at the close gets no more of our memory than this.
constexpr std::size_t DISCARD_CHUNK = 2048;

// A cancellation that comes while no read is pending reaches none; the state
// keeps it, so each read looks there before the next one starts.
asio::awaitable<void> discard_until_end(tcp::socket& socket) {
    std::array<std::uint8_t, DISCARD_CHUNK> sink;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(
            asio::buffer(sink), asio::experimental::as_tuple(asio::use_awaitable));
        const auto state = co_await asio::this_coro::cancellation_state;
        if (ec || state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

}  // namespace

HeldStrangers::Ticket::~Ticket() {
    if (!entry_->let_go) --owner_.staying_;
    owner_.entries_.erase(entry_);
}

HeldStrangers::Ticket HeldStrangers::enter(const std::string& label,
                                           std::vector<tcp::socket*> sockets) {
    if (staying_ >= limit_) let_go_of_oldest();
    ++staying_;
    return Ticket(*this, entries_.insert(entries_.end(), Entry{label, std::move(sockets)}));
}

void HeldStrangers::let_go_of_oldest() {
    const auto oldest = std::ranges::find(entries_, false, &Entry::let_go);
    if (oldest == entries_.end()) return;
    oldest->let_go = true;
    --staying_;
    engine_log().debug("[{}] too many {}; closing the oldest", oldest->label, kind_);
    asio::error_code ignored;
    for (tcp::socket* socket : oldest->sockets)
        socket->shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> close_gracefully(tcp::socket& socket, Seconds limit) {
    if (!socket.is_open()) co_return;
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    try {
        co_await with_timeout(discard_until_end(socket), limit);
    } catch (const std::system_error&) {
        // The peer had its time; closing now may reset the connection.
    }
    socket.close(ignored);
}

}  // namespace quillmoor
