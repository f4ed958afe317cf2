#include "diagnostics.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <asio/error_code.hpp>

#include "i18n.hpp"
#include "logging.hpp"
#include "project.hpp"

extern char** environ;

namespace quillmoor {

const std::string LISTEN_ADDRESS_HELP_URL = "https://github.com/" + std::string(PROJECT_OWNER) +
                                            "/" + std::string(PROJECT_REPO) +
                                            "/wiki/Listen-address-not-available";

namespace {

// A detached opener: its own session, no terminal, reaped by a thread of its own so
// that it never lingers as a zombie.
void spawn_xdg_open(const std::string& url) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (const int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int failure = posix_spawnp(&pid, argv[0], &files, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (failure != 0) {
        get_logger("quillmoor-tray")
            .warn("Cannot open {}: {}", url, std::generic_category().message(failure));
        return;
    }
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// The system error number of `code`, if it carries one. Asio reports socket errors in
// a category of its own that maps none of them to std::errc, so numbers are compared.
std::optional<int> system_error_number(const std::error_code& code) {
    const auto& category = code.category();
    if (category == std::generic_category() || category == std::system_category() ||
        category == asio::system_category())
        return code.value();
    return std::nullopt;
}

ListenDiagnosis advice(const char* key, std::function<void()> action = {}) {
    return {t(key), std::move(action)};
}

}  // namespace

std::function<void(const std::string& url)> open_in_browser = spawn_xdg_open;

ListenDiagnosis diagnose_listen_error(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (!system) return {};
    switch (system_error_number(system->code()).value_or(0)) {
        case EADDRINUSE:
            return advice("diagnostics.port_busy");
        case EACCES:
            return advice("diagnostics.permission");
        case EADDRNOTAVAIL:
        case EFAULT:
            return advice("diagnostics.bad_address",
                          [] { open_in_browser(LISTEN_ADDRESS_HELP_URL); });
    }
    return {};
}

}  // namespace quillmoor
