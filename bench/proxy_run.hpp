// The real quillmoor-proxy as a child process of the bench.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "process.hpp"

namespace quillmoor::bench {

class ProxyRun {
public:
    // Starts the proxy on 127.0.0.1:1443 with the bench's secret, `--no-cfproxy`
    // and `extra` arguments, trusting the CA at `ca_file`; waits for its banner.
    ProxyRun(const Settings& settings, const std::string& ca_file,
             const std::vector<std::string>& extra);
    ~ProxyRun();

    pid_t pid() const { return process_->pid(); }
    // Ends it with SIGINT and returns what it logged.
    std::string stop();
    std::size_t count_in_log(const std::string& text) const;

private:
    std::unique_ptr<test::ChildProcess> process_;
    bool stopped_ = false;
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

std::string find_program(const std::string& name);

}  // namespace quillmoor::bench
