#include "errors.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace quillmoor {

namespace {

const char* system_error_kind(const std::error_code& code) {
    if (code == asio::error::connection_reset) return "ConnectionResetError";
    if (code == asio::error::broken_pipe) return "BrokenPipeError";
    if (code == asio::error::connection_refused) return "ConnectionRefusedError";
    if (code == asio::error::connection_aborted) return "ConnectionAbortedError";
    if (code == asio::error::timed_out) return "TimeoutError";
    if (code == asio::error::eof) return "IncompleteReadError";
    if (code == asio::error::operation_aborted) return "CancelledError";
    if (code == asio::error::not_connected) return "ConnectionError";
    if (code.category() == asio::error::get_ssl_category() ||
        code.category() == asio::ssl::error::get_stream_category())
        return "SSLError";
    return "OSError";
}

}  // namespace

std::string error_kind(const std::exception& error) {
    if (const auto* own = dynamic_cast<const EngineError*>(&error)) return own->kind();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system_error_kind(system->code());
    return "Error";
}

std::string describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return error_kind(error) + ": " + system->code().message();
    return error_kind(error) + ": " + error.what();
}

}  // namespace quillmoor
