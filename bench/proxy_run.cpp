/*
 * Ties the proxy and socat to the lifetime of an object: a constructor starts the child, and the
 * destructor signals it and turns to SIGKILL when it outlasts a time limit. ProxyRun is usable as
 * soon as it is constructed, since it waits for the startup text on stderr; that same stderr text
 * is later searched as the log. SocatRun does not wait for its port, so whoever connects must be
 * ready to retry.
 */
#include "proxy_run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quillmoor::bench {

using namespace std::chrono_literals;

ProxyRun::ProxyRun(const Settings& settings, const std::string& ca_file,
                   const std::vector<std::string>& extra, std::uint16_t port) {
    std::vector<std::string> args{"--secret", secret_hex, "--port", std::to_string(port),
                                  "--no-cfproxy"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<test::ChildProcess>(
        settings.proxy, args, std::vector<std::string>{"SSL_CERT_FILE=" + ca_file});
    if (!process_->wait_for_stderr("tg://proxy?", 15s))
        throw std::runtime_error("the proxy did not start: " + process_->stderr_text());
}

ProxyRun::~ProxyRun() {
    if (!stopped_) stop();
}

std::string ProxyRun::stop() {
    // Set before anything else so that the destructor does not signal and wait a second time.
    stopped_ = true;
    process_->signal(SIGINT);
    exit_status_ = process_->wait_exit(20s);
    if (!exit_status_) process_->signal(SIGKILL);
    return process_->stderr_text();
}

std::size_t ProxyRun::count_in_log(const std::string& text) const {
    const std::string log = process_->stderr_text();
    std::size_t count = 0;
    // The search resumes one character on, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

std::vector<std::string> with_fake_tls(std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--fake-tls-domain", fake_tls_domain});
    return extra;
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        // Without a further colon find() gives npos, which min() turns into the length. For
        // "/bin:/usr/bin" the entries end at 4 and 13, and start then becomes 14, past the length,
        // which ends the loop.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error(name + " is not installed (scripts/install-deps.sh installs it)");
}

SocatRun::SocatRun(std::uint16_t listen_port, std::uint16_t target_port, bool fork_per_connection) {
    std::string listen =
        "TCP-LISTEN:" + std::to_string(listen_port) + ",bind=127.0.0.1,reuseaddr,nodelay";
    // Without fork, socat serves one connection in its own process.
    if (fork_per_connection) listen += ",fork";
    process_ = std::make_unique<test::ChildProcess>(
        find_program("socat"),
        std::vector<std::string>{"-b", "262144", listen,
                                 "TCP:127.0.0.1:" + std::to_string(target_port) + ",nodelay"});
}

SocatRun::~SocatRun() {
    process_->signal(SIGTERM);
    if (!process_->wait_exit(5s)) process_->signal(SIGKILL);
}

}  // namespace quillmoor::bench
