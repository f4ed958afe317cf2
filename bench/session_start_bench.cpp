// Time to the first relayed byte of sequential sessions through the real
// quillmoor-proxy, with its gateway pool on and off. Run it inside a private
// network namespace (tests/netns-run.sh), like the tests:
//   tests/netns-run.sh build/bench/session_start_bench build/proxy/quillmoor-proxy
#include "process.hpp"
#include "test_client.hpp"
#include "test_gateway.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <numeric>
#include <vector>

namespace {

using namespace quillmoor;
using Clock = std::chrono::steady_clock;

constexpr int SESSIONS = 100;
// The client's form of the secret. SECRET_HEX gives the proxy the same 16 bytes, so both must
// change together.
const peers::Bytes SECRET(16, 0x42);
const std::string SECRET_HEX = "42424242424242424242424242424242";

struct Result {
    std::vector<double> first_byte_ms;
    std::size_t pool_hits = 0;
};

// Starts a fresh proxy for each pool size, so neither the pool nor the log carries over from one
// measurement to the next.
Result measure(const std::string& proxy, const peers::TestCa& ca, int pool_size) {
    test::ChildProcess process(
        proxy,
        {"-v", "--secret", SECRET_HEX, "--pool-size", std::to_string(pool_size), "--dc-ip",
         "2:127.0.0.1", "--no-cfproxy"},
        {"SSL_CERT_FILE=" + ca.ca_path().string()});
    process.wait_for_stderr("tg://proxy?");
    // Without this wait the first sessions could start before the pool has a ready connection. A
    // pool of size 0 has nothing to wait for.
    if (pool_size > 0)
        process.wait_for_stderr("WS pool refilled DC2: " + std::to_string(pool_size) + " ready");
    Result result;
    for (int i = 0; i < SESSIONS; ++i) {
        // The time covers the connect to the proxy, the request and its whole echo.
        const auto start = Clock::now();
        auto client =
            peers::TestClient::connect_dd(1443, SECRET, peers::Transport::intermediate, 2);
        client.send_packet(peers::Bytes(64, 1));
        if (!client.recv_packet(std::chrono::seconds(10)))
            std::fprintf(stderr, "session %d lost\n", i);
        // A lost session stays in the figures with the time it waited, about 10,000 ms, which
        // alone raises the mean of 100 sessions by about 100 ms.
        result.first_byte_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        client.close();
    }
    process.signal(SIGINT);
    // The log is read only after the proxy has exited, so lines written while it shuts down are
    // included.
    process.wait_exit();
    const std::string log = process.stderr_text();
    for (auto at = log.find("pool hit via"); at != std::string::npos;
         at = log.find("pool hit via", at + 1))
        ++result.pool_hits;
    return result;
}

// Takes the result by value because it sorts the times in place.
void report(const char* name, Result r) {
    std::sort(r.first_byte_ms.begin(), r.first_byte_ms.end());
    const double mean = std::accumulate(r.first_byte_ms.begin(), r.first_byte_ms.end(), 0.0) /
                        static_cast<double>(r.first_byte_ms.size());
    // With 100 sorted times the median is the one at index 50 and the p90 the one at index 90. The
    // list must not be empty.
    std::printf("%-12s pool hits %3zu/%d  first byte: median %.2f ms  mean %.2f ms  p90 %.2f ms\n",
                name, r.pool_hits, SESSIONS, r.first_byte_ms[r.first_byte_ms.size() / 2], mean,
                r.first_byte_ms[r.first_byte_ms.size() * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH-TO-quillmoor-proxy\n", argv[0]);
        return 2;
    }
    // Must outlive both measurements: the gateway is built from it and each proxy gets the path of
    // its CA file.
    const peers::TestCa ca;
    peers::TestGateway gateway(ca);
    report("pool-size 4", measure(argv[1], ca, 4));
    report("pool-size 0", measure(argv[1], ca, 0));
}
