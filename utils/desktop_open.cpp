#include "desktop_open.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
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

// The middle process of a double fork: only async-signal-safe calls, as the parent has
// other threads. It starts the program in a session of its own and ends at once, so
// that the program is adopted by init and nobody here has to wait for it. A failed
// start reports its errno through `report`, which an exec closes.
[[noreturn]] void start_orphan(const char* file, char* const argv[], int report) {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(null_out, STDOUT_FILENO);
    ::dup2(null_out, STDERR_FILENO);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(file, argv, environ);
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    }
    if (pid < 0) {
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
    }
    ::_exit(0);
}

}  // namespace

void launch_program(const std::string& program, const std::vector<std::string>& args) {
    const std::string file = program_path(program);
    auto argv = argv_of(program, args);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot start " + program);
    const pid_t middle = ::fork();
    if (middle == 0) start_orphan(file.c_str(), argv.data(), report[1]);
    const int fork_error = errno;
    ::close(report[1]);
    if (middle < 0) {
        ::close(report[0]);
        throw std::system_error(fork_error, std::generic_category(), "cannot start " + program);
    }
    reap(middle);
    // Ends with the program's exec, or brings the errno of a start that failed.
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == sizeof error)
        throw std::system_error(error, std::generic_category(), "cannot start " + program);
}

void open_with_desktop(const std::string& target) {
    launch_program("xdg-open", {target});
}

std::optional<std::string> scheme_handler(const std::string& scheme,
                                          std::chrono::milliseconds timeout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    SpawnActions actions;
    actions.open_null(STDIN_FILENO, O_RDONLY);
    actions.dup_to(fds[1], STDOUT_FILENO);
    actions.open_null(STDERR_FILENO, O_WRONLY);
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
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
