#include "draining.hpp"

#include "logging.hpp"

#include <algorithm>

namespace quillmoor {

DrainingClients::Ticket::~Ticket() {
    if (!entry_->let_go) --owner_.staying_;
    owner_.entries_.erase(entry_);
}

DrainingClients::Ticket DrainingClients::enter(asio::ip::tcp::socket& socket,
                                               const std::string& label) {
    if (staying_ >= limit_) let_go_of_oldest();
    ++staying_;
    return Ticket(*this, entries_.insert(entries_.end(), Entry{&socket, label}));
}

void DrainingClients::let_go_of_oldest() {
    const auto oldest = std::ranges::find(entries_, false, &Entry::let_go);
    if (oldest == entries_.end()) return;
    oldest->let_go = true;
    --staying_;
    engine_log().debug("[{}] too many clients with a wrong secret; closing the oldest",
                       oldest->label);
    asio::error_code ignored;
    oldest->socket->shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
}

}  // namespace quillmoor
