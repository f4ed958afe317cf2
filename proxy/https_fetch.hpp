// An HTTPS client on libcurl in which a few host names of the code-hosting
// service connect to a built-in address, while TLS still sends and verifies
// the name; a failed pinned attempt is repeated once the ordinary way.
// Blocking: for worker threads, never the event loop.
#pragma once

#include "errors.hpp"

#include <chrono>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace quillmoor {

// Host name -> the address its requests connect to.
extern const std::map<std::string, std::string> GITHUB_IPS;

// The request failed without a usable response (connect, TLS, timeout, a
// response cut short, too many redirects); also the base of HttpStatusError.
class HttpsError : public EngineError {
public:
    using EngineError::EngineError;
    const char* kind() const noexcept override { return "download failed"; }
};

// A response whose status is not a success, for callers that want it as an error.
class HttpStatusError : public HttpsError {
public:
    HttpStatusError(long status, const std::string& reason);
    const char* kind() const noexcept override { return "download refused"; }
    long status;
};

struct HttpResponse {
    long status = 0;
    std::string reason;                          // empty over HTTP/2, which has no reason phrase
    std::map<std::string, std::string> headers;  // lower-case names; repeats joined by ", "
    std::string body;

    // Throws HttpStatusError unless the status is 2xx.
    void throw_unless_success() const;
};

using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpsClient {
public:
    explicit HttpsClient(std::map<std::string, std::string> pins) : pins_(std::move(pins)) {}

    // GET with redirects followed and proxies taken from the environment. An
    // error status is a response; `timeout` bounds the connect and each wait
    // for data. A stop request aborts the transfer. Throws HttpsError.
    HttpResponse get(const std::string& url, const RequestHeaders& headers,
                     std::chrono::duration<double> timeout, std::stop_token stop = {}) const;

private:
    std::map<std::string, std::string> pins_;
};

// A client pinning the hosts of GITHUB_IPS.
HttpsClient build_github_opener();

}  // namespace quillmoor
