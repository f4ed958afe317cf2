/*
 * Keeps the text of each log message in a list that tests can search or wait on. Logging threads
 * add lines in `sink_it_` and wake the waiters; the readers take the same `lines_mutex_`, so they
 * can run while logging goes on.
 */
#include "log_capture.hpp"

#include "logging.hpp"

namespace quillmoor::test {

std::shared_ptr<LogCapture> LogCapture::attach() {
    auto capture = std::make_shared<LogCapture>();
    root_sinks().add_sink(capture);
    return capture;
}

void LogCapture::detach() {
    root_sinks().remove_sink(shared_from_this());
}

void LogCapture::sink_it_(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(lines_mutex_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    added_.notify_all();
}

// The caller must hold `lines_mutex_`. Lines are counted, not occurrences: a line holding `text`
// twice adds one.
std::size_t LogCapture::count_locked(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

bool LogCapture::wait_for(const std::string& text, std::size_t count,
                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(lines_mutex_);
    return added_.wait_for(lock, timeout, [&] { return count_locked(text) >= count; });
}

std::size_t LogCapture::count(const std::string& text) const {
    std::lock_guard lock(lines_mutex_);
    return count_locked(text);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
}

std::string LogCapture::text() const {
    std::string all;
    // `lines()` takes the lock and returns a copy, so this method must not hold the lock already.
    for (const auto& line : lines()) all += line + "\n";
    return all;
}

}  // namespace quillmoor::test
