/*
 * Turns a caught exception into a short kind for logs and, through describe, into that kind with
 * the failure's text. An EngineError names its own kind, a system_error is sorted by its code, and
 * other exceptions are just "error".
 */
#include "errors.hpp"

#include "text.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace quillmoor {

namespace {

const char* system_error_kind(const std::error_code& code) {
    if (code == asio::error::connection_reset) return "connection reset";
    if (code == asio::error::broken_pipe) return "broken pipe";
    if (code == asio::error::connection_refused) return "connection refused";
    if (code == asio::error::connection_aborted) return "connection aborted";
    if (code == asio::error::timed_out) return "timeout";
    if (code == asio::error::eof) return "end of stream";
    if (code == asio::error::operation_aborted) return "cancelled";
    if (code == asio::error::not_connected) return "not connected";
    // TLS failures come with many different codes, so they are recognised by category.
    if (code.category() == asio::error::get_ssl_category() ||
        code.category() == asio::ssl::error::get_stream_category())
        return "TLS error";
    return "system error";
}

}  // namespace

std::string error_kind(const std::exception& error) {
    if (const auto* own = dynamic_cast<const EngineError*>(&error)) return own->kind();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system_error_kind(system->code());
    return "error";
}

std::string describe(const std::exception& error) {
    std::string kind = error_kind(error);
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    // The code's message is used because what() of a system_error may also carry a prefix from
    // where it was thrown.
    const std::string text = system ? system->code().message() : error.what();
    // "Connection refused" in lower case equals its kind, so it is not printed twice.
    if (lower_ascii(text) == kind) return kind;
    return kind + ": " + text;
}

}  // namespace quillmoor
