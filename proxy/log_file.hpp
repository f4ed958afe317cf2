// A log-file writer that can never grow without bound: it rotates before a
// line would make the file reach its limit and always keeps a backup.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace quillmoor {

inline constexpr int DEFAULT_LOG_MAX_MB = 5;
inline constexpr std::uint64_t MIN_BYTES = 32768;
inline constexpr int MIN_BACKUPS = 1;
// Beyond these a log file setting is refused rather than overflow its byte count
// or make a rotation rename for ever.
inline constexpr double MAX_LOG_MAX_MB = 1024 * 1024;
inline constexpr int MAX_BACKUPS = 1000;

class RotatingLogFile final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens `path` for appending; throws std::system_error when it cannot.
    RotatingLogFile(std::filesystem::path path, std::uint64_t max_bytes, int backups);
    ~RotatingLogFile() override;

    std::uint64_t max_bytes() const { return max_bytes_; }
    int backups() const { return backups_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open();
    void rotate();

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

// Throws std::out_of_range for a size or a count of backups beyond its maximum.
void check_log_file_limits(double log_max_mb, int backups);

// The file writer for `path`: limit max(32768, log_max_mb MiB) bytes, at least one backup.
std::shared_ptr<RotatingLogFile> build_log_handler(const std::filesystem::path& path,
                                                   double log_max_mb = DEFAULT_LOG_MAX_MB,
                                                   int backups = 1);

}  // namespace quillmoor
