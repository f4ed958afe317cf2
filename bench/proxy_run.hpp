// The real quillmoor-proxy as a child process of the bench.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "process.hpp"

namespace quillmoor::bench {

class ProxyRun {
public:
    // Starts the proxy on 127.0.0.1:`port` with the bench's secret, `--no-cfproxy`
    // and `extra` arguments, trusting the CA at `ca_file`; waits for its banner.
    ProxyRun(const Settings& settings, const std::string& ca_file,
             const std::vector<std::string>& extra, std::uint16_t port = proxy_port);
    ~ProxyRun();

    pid_t pid() const { return process_->pid(); }
    bool running() const { return !process_->wait_exit(std::chrono::milliseconds(0)); }
    // Ends it with SIGINT and returns what it logged.
    std::string stop();
    // Once stopped: its exit status, or nothing when it had to be killed.
    std::optional<int> exit_status() const { return exit_status_; }
    std::size_t count_in_log(const std::string& text) const;
    std::string log() const { return process_->stderr_text(); }
    // Waits until `text` has been logged `count` times.
    bool wait_for_log(const std::string& text, std::size_t count,
                      std::chrono::milliseconds limit) const {
        return process_->wait_for_stderr_count(text, count, limit);
    }

private:
    std::unique_ptr<test::ChildProcess> process_;
    bool stopped_ = false;
    std::optional<int> exit_status_;
};

// A plain TCP relay: socat with a 256 KiB buffer between `listen_port` and `target_port`.
class SocatRun {
public:
    SocatRun(std::uint16_t listen_port, std::uint16_t target_port, bool fork_per_connection);
    ~SocatRun();
    pid_t pid() const { return process_->pid(); }

private:
    std::unique_ptr<test::ChildProcess> process_;
};

// `extra` with what makes a proxy one with fake TLS, masking as fake_tls_domain.
std::vector<std::string> with_fake_tls(std::vector<std::string> extra);

std::string find_program(const std::string& name);

}  // namespace quillmoor::bench
