#include "desktop_open.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>

extern char** environ;

namespace quillmoor {

namespace {

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void open_null(int fd, int flags) {
        ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0);
    }
    void dup_to(int from, int to) { ::posix_spawn_file_actions_adddup2(&actions_, from, to); }
    void close_from(int fd) { ::posix_spawn_file_actions_addclosefrom_np(&actions_, fd); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attr_);
        // Signals this process blocks (the tray blocks SIGINT and SIGTERM) must not
        // stay blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const SpawnActions& actions, const SpawnAttributes& attributes) {
    pid_t pid = -1;
    auto argv = argv_of(program, args);
    const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                  argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
    return pid;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The file `program` names, looked up on PATH as a shell would when it has no slash.
std::string program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view folders = path && *path ? path : "/usr/bin:/bin";
    while (true) {
        const auto end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        std::string candidate = (folder.empty() ? "." : std::string(folder)) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string_view::npos) break;
        folders.remove_prefix(end + 1);
    }
    throw std::system_error(ENOENT, std::generic_category(), "cannot start " + program);
}

// What the processes of a launch tell the launcher through its pipe.
struct LaunchReport {
    enum Kind : int { start_failed, ended } kind;
    int value;  // the errno of the failed start, or the wait status of the end
};

// The calls below run in a child of this process, which has other threads: only
// async-signal-safe calls until the exec.
void send_report(int report, LaunchReport::Kind kind, int value) {
    const LaunchReport message{kind, value};
    (void)!::write(report, &message, sizeof message);
}

[[noreturn]] void exec_or_report(const char* file, char* const argv[], int report) {
    ::execve(file, argv, environ);
    send_report(report, LaunchReport::start_failed, errno);
    ::_exit(127);
}

// Starts the program as a child, waits for it and reports how it ended.
[[noreturn]] void run_and_report(const char* file, char* const argv[], int report) {
    const pid_t pid = ::fork();
    if (pid == 0) exec_or_report(file, argv, report);
    if (pid < 0) {
        send_report(report, LaunchReport::start_failed, errno);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    send_report(report, LaunchReport::ended, status);
    ::_exit(0);
}

// The middle process of a double fork. It starts the program in a session of its own
// and ends at once, so that the program is adopted by init and nobody here has to wait
// for it. A failed start reports its errno through `report`, which an exec closes. When
// `watched`, a process of the new session stays with the program to report its end.
[[noreturn]] void start_orphan(const char* file, char* const argv[], int report, bool watched) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(null_out, STDOUT_FILENO);
    ::dup2(null_out, STDERR_FILENO);
    // Nothing else of this process reaches the program: not the proxy's sockets (Asio
    // opens them without close-on-exec), which would hold its port after a restart.
    constexpr int REPORT = STDERR_FILENO + 1;
    if (report != REPORT) ::dup2(report, REPORT);
    ::fcntl(REPORT, F_SETFD, FD_CLOEXEC);
    report = REPORT;
    ::close_range(REPORT + 1, ~0U, 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (watched) run_and_report(file, argv, report);
        exec_or_report(file, argv, report);
    }
    if (pid < 0) send_report(report, LaunchReport::start_failed, errno);
    ::_exit(0);
}

// Starts `program` by a double fork and returns the read end of its report pipe.
int start_launch(const std::string& program, const std::vector<std::string>& args, bool watched) {
    const std::string file = program_path(program);
    auto argv = argv_of(program, args);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot start " + program);
    const pid_t middle = ::fork();
    if (middle == 0) start_orphan(file.c_str(), argv.data(), report[1], watched);
    const int fork_error = errno;
    ::close(report[1]);
    if (middle < 0) {
        ::close(report[0]);
        throw std::system_error(fork_error, std::generic_category(), "cannot start " + program);
    }
    reap(middle);
    return report[0];
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

enum class Wait { readable, timed_out, stopped };

// Waits until `fd` has something to read (or its end), `deadline` passes or `stop` is
// requested.
Wait wait_readable(int fd, std::chrono::steady_clock::time_point deadline,
                   const std::stop_token& stop) {
    const Descriptor wake(::eventfd(0, EFD_CLOEXEC));
    const std::stop_callback on_stop(stop, [&wake] { ::eventfd_write(wake.get(), 1); });
    pollfd fds[] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wait::timed_out;
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && fds[1].revents != 0) return Wait::stopped;
        if (ready > 0) return Wait::readable;
        if (ready < 0) return Wait::timed_out;
    }
}

// One report, or nothing once every writer has closed its end.
std::optional<LaunchReport> read_report(int fd) {
    LaunchReport report{};
    ssize_t got;
    while ((got = ::read(fd, &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (got != sizeof report) return std::nullopt;
    return report;
}

[[noreturn]] void throw_start_failure(const std::string& program, int error) {
    throw std::system_error(error, std::generic_category(), "cannot start " + program);
}

}  // namespace

void launch_program(const std::string& program, const std::vector<std::string>& args) {
    const Descriptor report(start_launch(program, args, false));
    // Ends with the program's exec, or brings the errno of a start that failed.
    if (const auto failure = read_report(report.get()))
        throw_start_failure(program, failure->value);
}

LaunchOutcome launch_and_watch(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds watch, std::stop_token stop) {
    const Descriptor report(start_launch(program, args, true));
    const auto deadline = std::chrono::steady_clock::now() + watch;
    if (wait_readable(report.get(), deadline, stop) != Wait::readable)
        return LaunchOutcome::running;
    const auto message = read_report(report.get());
    if (!message) return LaunchOutcome::running;
    if (message->kind == LaunchReport::start_failed) throw_start_failure(program, message->value);
    const int status = message->value;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? LaunchOutcome::succeeded
                                                         : LaunchOutcome::failed;
}

void open_with_desktop(const std::string& target) {
    launch_program("xdg-open", {target});
}

std::optional<std::string> scheme_handler(const std::string& scheme,
                                          std::chrono::milliseconds timeout, std::stop_token stop) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    SpawnActions actions;
    actions.open_null(STDIN_FILENO, O_RDONLY);
    actions.dup_to(fds[1], STDOUT_FILENO);
    actions.open_null(STDERR_FILENO, O_WRONLY);
    actions.close_from(STDERR_FILENO + 1);
    pid_t pid;
    try {
        pid = spawn("xdg-mime", {"query", "default", "x-scheme-handler/" + scheme}, actions,
                    SpawnAttributes());
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    ::close(fds[1]);

    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (wait_readable(fds[0], deadline, stop) != Wait::readable) {
            ::kill(pid, SIGKILL);
            out.clear();
            break;
        }
        char chunk[512];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    reap(pid);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace quillmoor
