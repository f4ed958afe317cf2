// A child process for tests: started with arguments, its standard error (and
// output) collected as it arrives, signalled and awaited.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::test {

using namespace std::chrono_literals;

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the collected standard error holds `text`; false on timeout or exit.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = 10s);
    // Waits until `text` occurs at least `count` times in standard error.
    bool wait_for_stderr_count(const std::string& text, std::size_t count,
                               std::chrono::milliseconds timeout = 10s);
    std::string stderr_text() const;
    std::string stdout_text() const;

    void signal(int signo);
    // The exit status, or nothing if the process is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

private:
    void collect(int fd, std::string& into);

    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string stderr_;
    std::string stdout_;
    bool stderr_closed_ = false;
    std::thread stderr_reader_;
    std::thread stdout_reader_;
    std::optional<int> exit_status_;
};

// This process's environment ("NAME=value" entries) with `extra_env` replacing entries of
// the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra_env);

// Runs to completion and returns (exit status, stdout, stderr).
struct Finished {
    int status;
    std::string out;
    std::string err;
};
Finished run_to_end(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {},
                    std::chrono::milliseconds timeout = 20s);

}  // namespace quillmoor::test
