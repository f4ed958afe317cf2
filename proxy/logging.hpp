// Named loggers that all write through one shared set of writers, so that a
// writer attached once (console, log file) receives every logger's lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace quillmoor {

inline constexpr const char* ENGINE_LOGGER = "tg-mtproto-proxy";

// The writers every logger shares.
spdlog::sinks::dist_sink_mt& root_sinks();

// The logger of that name, made on first use over the shared writers.
spdlog::logger& get_logger(const std::string& name);
inline spdlog::logger& engine_log() {
    return get_logger(ENGINE_LOGGER);
}

// Time, level and message: every console line, and the lines of the proxy's log file.
inline constexpr const char* LOG_FMT_CONSOLE = "%H:%M:%S  %*  %v";

// Threshold of every logger, present and future.
void set_root_level(spdlog::level::level_enum level);

// A formatter for `pattern`, where "%*" stands for the level name in capitals
// padded to five characters ("INFO ", "WARNING").
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern);

// Stands in for the secret wherever a line goes to a file.
inline constexpr const char* SECRET_MASK = "********";

// `text` with every occurrence of `secret` replaced by SECRET_MASK (unchanged for an empty one).
std::string masked_text(std::string_view text, std::string_view secret);

// Writes to `inner` with every occurrence of `secret` replaced by SECRET_MASK.
std::shared_ptr<spdlog::sinks::sink> mask_secret(std::shared_ptr<spdlog::sinks::sink> inner,
                                                 std::string secret);

// From now on every logger also writes to `file` (in place of a file attached before),
// through the secret mask below.
void attach_log_file(std::shared_ptr<spdlog::sinks::sink> file);

// From now on the log file shows SECRET_MASK wherever `secret` would stand; a secret
// given before the file is attached is kept for it.
void mask_secret_in_log(std::string secret);

}  // namespace quillmoor
