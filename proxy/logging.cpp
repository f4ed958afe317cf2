/*
 * Gives out named loggers that share one set of writers, and can put a masked log file among them.
 * A message goes from its logger through the shared dist sink to the writers; on the file's branch
 * it passes MaskedLogFile and then a SecretMaskingSink, which replaces the secret before the file
 * sees it. The shared state sits in one Loggers object, made on first use. The file and its secret
 * may be set in either order, before or after loggers exist.
 */
#include "logging.hpp"

#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace quillmoor {

namespace {

class PaddedLevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
        // Pads to five characters, so INFO gains one blank; WARNING and CRITICAL are longer and
        // stay as they are.
        for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
    }

    // spdlog copies a pattern formatter by cloning it, custom flags included, and this supplies
    // the flag's copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<PaddedLevelName>();
    }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO";
            case spdlog::level::warn:
                return "WARNING";
            case spdlog::level::err:
                return "ERROR";
            default:
                return "CRITICAL";
        }
    }
};

class SecretMaskingSink final : public spdlog::sinks::sink {
public:
    SecretMaskingSink(std::shared_ptr<spdlog::sinks::sink> inner, std::string secret)
        : inner_(std::move(inner)), secret_(std::move(secret)) {}

    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        if (secret_.empty() || payload.find(secret_) == std::string_view::npos) {
            inner_->log(msg);
            return;
        }
        const std::string masked = masked_text(payload, secret_);
        // The copy keeps the time, level and logger name. Its payload is only a view, so the
        // masked string has to live until the inner log call returns.
        spdlog::details::log_msg copy = msg;
        copy.payload = masked;
        inner_->log(copy);
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::sink> inner_;
    std::string secret_;
};

}  // namespace

namespace {

// The log file's writer, masking whichever secret was given last. Attached to the shared
// writers once; the file and the secret may change under it.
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
        // Until a file is attached there is no wrapper, and the message is dropped here.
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
    // Call with mutex_ held; it must not be locked again here. A secret given before the file
    // waits in secret_ until attach() gets here.
    void rewrap() {
        if (file_) masked_ = mask_secret(file_, secret_);
    }

    std::mutex mutex_;
    std::shared_ptr<spdlog::sinks::sink> file_;
    std::shared_ptr<spdlog::sinks::sink> masked_;
    std::string secret_;
};

// Destroyed with the other statics, after main has returned: every thread that logs has
// been joined by then, and no static object logs from its destructor.
struct Loggers {
    // Guards level, by_name and file. The sinks pointer is set once and never replaced, so
    // root_sinks() reads it without the lock.
    std::mutex mutex;
    spdlog::level::level_enum level = spdlog::level::info;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_name;
    std::shared_ptr<MaskedLogFile> file;
};

Loggers& loggers() {
    static Loggers all;
    return all;
}

// The file writer, made and added to the shared writers on first use.
MaskedLogFile& log_file_writer() {
    Loggers& all = loggers();
    std::lock_guard lock(all.mutex);
    if (!all.file) {
        all.file = std::make_shared<MaskedLogFile>();
        all.sinks->add_sink(all.file);
    }
    // The reference stays good after the lock is released, as the writer is never reset once made.
    return *all.file;
}

}  // namespace

void attach_log_file(std::shared_ptr<spdlog::sinks::sink> file) {
    log_file_writer().attach(std::move(file));
}

void mask_secret_in_log(std::string secret) {
    log_file_writer().set_secret(std::move(secret));
}

spdlog::sinks::dist_sink_mt& root_sinks() {
    return *loggers().sinks;
}

spdlog::logger& get_logger(const std::string& name) {
    Loggers& all = loggers();
    std::lock_guard lock(all.mutex);
    // A new name gets a null pointer here, filled in below. Entries are never erased, so the
    // returned reference lasts as long as the Loggers object.
    auto& logger = all.by_name[name];
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(name, all.sinks);
        logger->set_level(all.level);
    }
    return *logger;
}

void set_root_level(spdlog::level::level_enum level) {
    Loggers& all = loggers();
    std::lock_guard lock(all.mutex);
    // Kept for loggers made later, which get_logger() starts at this level.
    all.level = level;
    for (auto& [name, logger] : all.by_name) logger->set_level(level);
}

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered first, because set_pattern compiles the pattern and looks up
    // its custom flags then.
    formatter->add_flag<PaddedLevelName>('*').set_pattern(pattern);
    return formatter;
}

std::string masked_text(std::string_view text, std::string_view secret) {
    std::string masked(text);
    // An empty secret would match at every position, so it is taken to mean that nothing is
    // masked.
    if (secret.empty()) return masked;
    for (auto at = masked.find(secret); at != std::string::npos; at = masked.find(secret, at + 1))
        masked.replace(at, secret.size(), SECRET_MASK);
    return masked;
}

std::shared_ptr<spdlog::sinks::sink> mask_secret(std::shared_ptr<spdlog::sinks::sink> inner,
                                                 std::string secret) {
    return std::make_shared<SecretMaskingSink>(std::move(inner), std::move(secret));
}

}  // namespace quillmoor
