// A stand-in for a Telegram DC reached over plain TCP (the proxy's last
// fallback): decodes the relay init and echoes everything after it back
// through the reply stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "obfuscated_init.hpp"

namespace quillmoor::peers {

struct TcpDcOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 443;
    bool close_after_init = false;  // ends each connection as soon as the init is read
};

class TestTcpDc {
public:
    explicit TestTcpDc(TcpDcOptions options = {});
    ~TestTcpDc();
    TestTcpDc(const TestTcpDc&) = delete;
    TestTcpDc& operator=(const TestTcpDc&) = delete;

    // The DC indexes of the relay inits received, one per connection.
    std::vector<std::int16_t> inits() const;
    std::uint64_t echoed_bytes() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace quillmoor::peers
