/*
 * Starts a child with both output streams on pipes and gathers them on two reader threads, while
 * the test waits for text or for the exit. `mutex_` guards the gathered text and `changed_` wakes
 * waiters as it grows. The exit status is kept once the child is reaped, and both `signal` and
 * `wait_exit` go by it. The destructor kills a child that is still running, so a test can leave
 * early.
 */
#include "process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace quillmoor::test {

namespace {

// A sanitizer ends its report with "SUMMARY: AddressSanitizer: ..." (or another kind).
bool holds_sanitizer_report(const std::string& text) {
    for (auto at = text.find("SUMMARY: "); at != std::string::npos;
         at = text.find("SUMMARY: ", at + 1)) {
        const auto line = text.substr(at, text.find('\n', at) - at);
        if (line.find("Sanitizer") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Names are compared whole: PATH=/x drops the inherited PATH entry but leaves PATHEXT. The
// overrides come first, then the rest of the environment.
std::vector<std::string> environment_with(const std::vector<std::string>& extra_env) {
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env(extra_env);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (std::none_of(extra_env.begin(), extra_env.end(), [&](const std::string& extra) {
                return name_of(extra) == name_of(entry);
            }))
            env.push_back(entry);
    }
    return env;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
    int err_pipe[2], out_pipe[2];
    // The pipe ends close on exec, so no other program started meanwhile keeps a write end open
    // and holds back the end of file. The copies made by dup2 lack that flag and survive.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env = environment_with(extra_env);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // execve takes a path, not a name to search for, and needs both arrays ended by null. It
    // returns only on failure, and _exit(127) then ends the child without running the exit
    // handlers it inherited.
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    // The parent has closed its write ends by now; while it held them, the readers would never see
    // the end of file.
    stderr_reader_ = std::thread([this, fd = err_pipe[0]] { collect(fd, stderr_); });
    stdout_reader_ = std::thread([this, fd = out_pipe[0]] { collect(fd, stdout_); });
}

ChildProcess::~ChildProcess() {
    if (!wait_exit(0ms)) {
        signal(SIGKILL);
        wait_exit(5s);
    }
    // Each join waits for the end of its pipe, which is why the child is ended first. After the
    // joins no reader touches `stderr_`, so it is read without the lock.
    stderr_reader_.join();
    stdout_reader_.join();
    // In a sanitized build a child's report fails the test even where the test does not
    // look at how the child ended.
    if (holds_sanitizer_report(stderr_))
        ADD_FAILURE() << "sanitizer report from a child:\n" << stderr_;
}

void ChildProcess::collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Set after the last append, so a waiter that sees it knows that no more text will come.
    if (&into == &stderr_) stderr_closed_ = true;
    changed_.notify_all();
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for_stderr_count(text, 1, timeout);
}

bool ChildProcess::wait_for_stderr_count(const std::string& text, std::size_t count,
                                         std::chrono::milliseconds timeout) {
    auto occurrences = [&] {
        std::size_t n = 0;
        for (auto at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + 1))
            ++n;
        return n;
    };
    std::unique_lock lock(mutex_);
    // The end of the stream also ends the wait. The count is taken again afterwards, so text that
    // came just before the end still counts.
    changed_.wait_for(lock, timeout, [&] { return stderr_closed_ || occurrences() >= count; });
    return occurrences() >= count;
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::string ChildProcess::stdout_text() const {
    std::lock_guard lock(mutex_);
    return stdout_;
}

void ChildProcess::signal(int signo) {
    // Once the child is reaped its pid may belong to another process, so nothing is sent.
    if (!exit_status_) ::kill(pid_, signo);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child killed by SIGKILL gives 128 + 9 = 137, as a shell reports it.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after waitpid, so a zero timeout still polls once.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    return exit_status_;
}

Finished run_to_end(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, std::chrono::milliseconds timeout) {
    std::optional<int> status;
    std::string out, err;
    {
        ChildProcess child(program, args, extra_env);
        status = child.wait_exit(timeout);
        // The throw destroys `child`, whose destructor kills the process.
        if (!status) throw std::runtime_error(program + " did not exit in time");
        // Let the readers see the end of both pipes.
        child.wait_for_stderr("\x01never", 2s);
        out = child.stdout_text();
        err = child.stderr_text();
    }
    return {*status, out, err};
}

}  // namespace quillmoor::test
