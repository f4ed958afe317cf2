/*
 * Sets the root level, then attaches a file sink and, unless IS_FROZEN, a console sink. The folder
 * is created first because the log file is opened inside it.
 */
#include "logging_setup.hpp"

#include <memory>

#include <spdlog/sinks/stdout_sinks.h>

#include "log_file.hpp"
#include "logging.hpp"

namespace quillmoor {

namespace {

std::shared_ptr<spdlog::sinks::sink> file_writer(const std::filesystem::path& log_file,
                                                 double log_max_mb) {
    auto file = build_log_handler(log_file, log_max_mb, 1);
    file->set_formatter(make_formatter(LOG_FMT_FILE));
    return file;
}

std::shared_ptr<spdlog::sinks::sink> console_writer(spdlog::level::level_enum threshold) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // The sink filters by its own level too, so lowering the root level to debug later would not
    // bring debug lines to a console set up at info.
    console->set_level(threshold);
    console->set_formatter(make_formatter(LOG_FMT_CONSOLE));
    return console;
}

}  // namespace

void setup_logging(const AppPaths& paths, bool verbose, double log_max_mb) {
    paths.ensure_dirs();
    const auto threshold = verbose ? spdlog::level::debug : spdlog::level::info;
    set_root_level(threshold);
    // Asio writes no log lines of its own, so there is no library chatter to hold back.
    attach_log_file(file_writer(paths.log_file(), log_max_mb));
    if (!IS_FROZEN) root_sinks().add_sink(console_writer(threshold));
}

}  // namespace quillmoor
