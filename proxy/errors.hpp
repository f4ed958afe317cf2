// The engine's own failures and the short names under which failures are logged.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace quillmoor {

// A failure the engine itself detects; `kind` names it in logs and close reasons.
class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept = 0;
};

// The short name of a failure's kind, e.g. "connection reset".
std::string error_kind(const std::exception& error);

// A failure with its kind, e.g. "gateway refused: HTTP 403"; the kind alone where
// the failure's own text says no more, e.g. "connection refused".
std::string describe(const std::exception& error);

}  // namespace quillmoor
