#include "desktop_open.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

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
    explicit SpawnAttributes(short flags) {
        ::posix_spawnattr_init(&attr_);
        // Signals this process blocks (the tray blocks SIGINT and SIGTERM) must not
        // stay blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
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
    const int rc =
        ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
    return pid;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    SpawnActions actions;
    actions.open_null(STDIN_FILENO, O_RDONLY);
    actions.open_null(STDOUT_FILENO, O_WRONLY);
    actions.open_null(STDERR_FILENO, O_WRONLY);
    const SpawnAttributes attributes(POSIX_SPAWN_SETSID);
    // The opener's own children may outlive it; they are adopted by init, and the
    // opener itself is reaped by a short-lived thread so that no zombie stays.
    const pid_t pid = spawn(program, args, actions, attributes);
    std::thread([pid] { reap(pid); }).detach();
}

void open_with_desktop(const std::string& target) {
    spawn_detached("xdg-open", {target});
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
                    SpawnAttributes(0));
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
