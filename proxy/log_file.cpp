/*
 * Writes formatted log lines to one file and, when the next line would reach the limit, shifts the
 * old files along a numbered chain first. size_ tracks the file's length so that a write need not
 * ask the file system: open() sets it and sink_it_ adds to it. base_sink holds its mutex around
 * sink_it_ and flush_, so the private methods take no lock.
 */
#include "log_file.hpp"

#include <stdexcept>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

namespace quillmoor {

namespace fs = std::filesystem;

RotatingLogFile::RotatingLogFile(fs::path path, std::uint64_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    open();
}

RotatingLogFile::~RotatingLogFile() {
    if (file_) std::fclose(file_);
}

void RotatingLogFile::open() {
    // Append mode keeps what an earlier run wrote, and those bytes count towards the limit.
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_)
        throw std::system_error(errno, std::generic_category(),
                                "cannot open log file " + path_.string());
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
}

namespace {

fs::path backup_path(const fs::path& path, int index) {
    return fs::path(path.string() + "." + std::to_string(index));
}

}  // namespace

void RotatingLogFile::rotate() {
    std::fclose(std::exchange(file_, nullptr));
    std::error_code ignored;
    // Runs from the highest number down so that no backup is overwritten before it has moved. With
    // three backups .2 becomes .3, replacing the old one, .1 becomes .2, and then the live file
    // becomes .1.
    for (int i = backups_ - 1; i >= 1; --i)
        if (fs::exists(backup_path(path_, i), ignored))
            fs::rename(backup_path(path_, i), backup_path(path_, i + 1), ignored);
    fs::rename(path_, backup_path(path_, 1), ignored);
    open();
}

void RotatingLogFile::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    try {
        if (!file_) open();  // a rotation that could not reopen the file
        // With a limit of 32768, a file of 32700 bytes still takes a 67-byte line, while a 68-byte
        // line rotates first.
        if (size_ + line.size() >= max_bytes_) rotate();
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
            std::fflush(file_) != 0)
            throw std::system_error(errno, std::generic_category(), "write failed");
        size_ += line.size();
    } catch (const std::exception& error) {
        // A full disk must not stop the program; the line is lost, logging goes on.
        std::cerr << "log file " << path_.string() << ": " << error.what() << '\n';
    }
}

void RotatingLogFile::flush_() {
    if (file_) std::fflush(file_);
}

void check_log_file_limits(double log_max_mb, int backups) {
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(log_max_mb <= MAX_LOG_MAX_MB))
        throw std::out_of_range("--log-max-mb must be at most " +
                                std::to_string(static_cast<int>(MAX_LOG_MAX_MB)));
    if (backups > MAX_BACKUPS)
        throw std::out_of_range("--log-backups must be at most " + std::to_string(MAX_BACKUPS));
}

std::shared_ptr<RotatingLogFile> build_log_handler(const fs::path& path, double log_max_mb,
                                                   int backups) {
    check_log_file_limits(log_max_mb, backups);
    const double requested = log_max_mb * 1024 * 1024;
    // Compared as doubles before the cast, since a negative size has no unsigned value. A setting
    // of 0.01 asks for about 10486 bytes and gets 32768.
    const auto limit = requested > static_cast<double>(MIN_BYTES)
                           ? static_cast<std::uint64_t>(requested)
                           : MIN_BYTES;
    return std::make_shared<RotatingLogFile>(path, limit, std::max(MIN_BACKUPS, backups));
}

}  // namespace quillmoor
