// Collects every log line of the process (message text only) so a test can
// wait for a line and read them all afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace quillmoor::test {

class LogCapture : public spdlog::sinks::base_sink<std::mutex>,
                   public std::enable_shared_from_this<LogCapture> {
public:
    // Attached to the engine's shared writers until `detach`.
    static std::shared_ptr<LogCapture> attach();
    void detach();

    // Waits until `count` lines hold `text`.
    bool wait_for(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));
    std::size_t count(const std::string& text) const;
    std::vector<std::string> lines() const;
    // Everything, one line each, for failure messages.
    std::string text() const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::size_t count_locked(const std::string& text) const;

    mutable std::mutex lines_mutex_;
    std::condition_variable added_;
    std::vector<std::string> lines_;
};

}  // namespace quillmoor::test
