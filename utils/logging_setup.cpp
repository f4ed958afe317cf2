#include "logging_setup.hpp"

#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

#include "log_file.hpp"
#include "logging.hpp"

namespace quillmoor {

namespace {

// The log file's writer, masking whichever secret the engine was last started with.
// It stays attached for the life of the process while the secret changes under it.
class MaskedLogFile final : public spdlog::sinks::sink {
public:
    void attach(std::shared_ptr<spdlog::sinks::sink> file) {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
        rewrap();
    }
    void set_secret(std::string secret) {
        std::lock_guard lock(mutex_);
        secret_ = std::move(secret);
        rewrap();
    }

    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(mutex_);
        if (masked_) masked_->log(msg);
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        if (masked_) masked_->flush();
    }
    void set_pattern(const std::string& pattern) override {
        std::lock_guard lock(mutex_);
        if (file_) file_->set_pattern(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(mutex_);
        if (file_) file_->set_formatter(std::move(formatter));
    }

private:
    void rewrap() {
        if (file_) masked_ = mask_secret(file_, secret_);
    }

    std::mutex mutex_;
    std::shared_ptr<spdlog::sinks::sink> file_;
    std::shared_ptr<spdlog::sinks::sink> masked_;
    std::string secret_;
};

const std::shared_ptr<MaskedLogFile>& masked_log_file() {
    static const auto writer = std::make_shared<MaskedLogFile>();
    return writer;
}

std::shared_ptr<spdlog::sinks::sink> file_writer(const std::filesystem::path& log_file,
                                                 double log_max_mb) {
    auto file = build_log_handler(log_file, log_max_mb, 1);
    file->set_formatter(make_formatter(LOG_FMT_FILE));
    return file;
}

std::shared_ptr<spdlog::sinks::sink> console_writer(spdlog::level::level_enum threshold) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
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
    const auto& file = masked_log_file();
    file->attach(file_writer(paths.log_file(), log_max_mb));
    file->set_level(spdlog::level::debug);
    root_sinks().add_sink(file);
    if (!IS_FROZEN) root_sinks().add_sink(console_writer(threshold));
}

void mask_secret_in_log(std::string secret) {
    masked_log_file()->set_secret(std::move(secret));
}

}  // namespace quillmoor
