// Connections held for strangers, and closes that let the last bytes arrive.
//
// Strangers (clients that failed authentication, probers relayed to the
// masking site) are held only so long, and only so many at once: when one
// more comes, the one that has stayed longest is let go first, so that they
// can never take every descriptor from real clients.
#pragma once

#include "timeout.hpp"

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace quillmoor {

class HeldStrangers {
    struct Entry {
        std::string label;
        std::vector<asio::ip::tcp::socket*> sockets;
        bool let_go = false;
    };

public:
    // Held while one stranger stays; its end takes the stranger off the list.
    class Ticket {
    public:
        Ticket(HeldStrangers& owner, std::list<Entry>::iterator entry)
            : owner_(owner), entry_(entry) {}
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        HeldStrangers& owner_;
        std::list<Entry>::iterator entry_;
    };

    // `kind` names them in the log line of a stranger let go ("clients with a
    // wrong secret").
    HeldStrangers(std::size_t limit, std::string kind) : limit_(limit), kind_(std::move(kind)) {}

    // Adds the stranger, held through `sockets`; when that makes one too many,
    // ends the reading side of the longest-staying one's sockets, whose holder
    // then sees the end of their streams.
    Ticket enter(const std::string& label, std::vector<asio::ip::tcp::socket*> sockets);
    std::size_t size() const { return staying_; }

private:
    void let_go_of_oldest();

    std::size_t limit_;
    std::string kind_;
    std::list<Entry> entries_;  // oldest first
    std::size_t staying_ = 0;   // entries not yet let go
};

// Closes `socket` without a reset: our sending side ends first, then what the
// peer still sends is read and dropped until it finishes too or `limit`
// passes. Closing on unread bytes would reset the connection, and the peer's
// kernel could throw away the last bytes we sent. Never fails; a closed
// socket is left as it is.
asio::awaitable<void> close_gracefully(asio::ip::tcp::socket& socket, Seconds limit);

}  // namespace quillmoor
