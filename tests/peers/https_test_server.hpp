// A small HTTPS server for tests of HTTP clients: answers each request on its
// own connection with what the test says, and records what it saw.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_ca.hpp"

namespace quillmoor::peers {

struct SeenRequest {
    std::string server_name;                     // from the TLS handshake
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // lower-case names
};

struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
};

using Answer = std::function<Reply(const SeenRequest&)>;

// The same reply to every request.
Answer always(Reply reply);

class TestHttpsServer {
public:
    // Port 0 picks a free one. Until told otherwise it answers 404.
    explicit TestHttpsServer(const TestCa& ca, const std::string& address = "127.0.0.1",
                             unsigned short port = 0);
    TestHttpsServer(const TestCa& ca, const std::string& address, unsigned short port,
                    Answer answer);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    unsigned short port() const;
    std::string base_url() const;  // https://address:port
    void answer(Answer answer);
    std::vector<SeenRequest> requests() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace quillmoor::peers
