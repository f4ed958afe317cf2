// Clients that failed authentication, read and discarded until they leave. Each
// may stay only so long, and only so many at once: when one more comes, the one
// that has stayed longest is let go first, so that they can never take every
// descriptor from real clients.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include <asio/ip/tcp.hpp>

namespace quillmoor {

class DrainingClients {
    struct Entry {
        asio::ip::tcp::socket* socket;
        std::string label;
        bool let_go = false;
    };

public:
    // Held while one client drains; its end takes the client off the list.
    class Ticket {
    public:
        Ticket(DrainingClients& owner, std::list<Entry>::iterator entry)
            : owner_(owner), entry_(entry) {}
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        DrainingClients& owner_;
        std::list<Entry>::iterator entry_;
    };

    explicit DrainingClients(std::size_t limit) : limit_(limit) {}

    // Adds the client; when that makes one too many, ends the reading side of the
    // longest-staying one, whose drain then sees the end of its stream.
    Ticket enter(asio::ip::tcp::socket& socket, const std::string& label);
    std::size_t size() const { return staying_; }

private:
    void let_go_of_oldest();

    std::size_t limit_;
    std::list<Entry> entries_;  // oldest first
    std::size_t staying_ = 0;   // entries not yet let go
};

}  // namespace quillmoor
