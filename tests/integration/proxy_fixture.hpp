// A test that runs the real quillmoor-proxy with a known secret and reads its log.
#pragma once

#include "peer_crypto.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace quillmoor::test {

const std::string PROXY = QUILLMOOR_PROXY_BIN;
// The same program with its fixed public addresses taken from the environment.
const std::string SEAMED_PROXY = QUILLMOOR_SEAMED_PROXY_BIN;
// Where the seamed program's DCs and domain list are: loopback, nothing listening
// unless a test puts a peer there.
const std::vector<std::string> LOOPBACK_TABLES = {
    "QUILLMOOR_TEST_DC_DEFAULT_IPS=1=127.0.0.51,2=127.0.0.52,3=127.0.0.53,4=127.0.0.54,"
    "5=127.0.0.55,203=127.0.0.56",
    "QUILLMOOR_TEST_CFPROXY_DOMAINS_URL=https://127.0.0.1:9/cfproxy-domains.txt"};
const std::string SECRET_HEX = "00112233445566778899aabbccddeeff";
const peers::Bytes SECRET = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const peers::Bytes OTHER_SECRET(16, 0x5a);
constexpr std::uint16_t PORT = 1443;

class ProxyTest : public testing::Test {
protected:
    // Starts the proxy with debug logging, the known secret, no pool and `extra`;
    // every address it knows of is on loopback.
    void start(const std::vector<std::string>& extra = {},
               const std::vector<std::string>& env = {}) {
        std::vector<std::string> args = {"-v",      "--secret",    SECRET_HEX, "--pool-size", "0",
                                         "--dc-ip", "2:127.0.0.1", "--dc-ip",  "4:127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> environment = LOOPBACK_TABLES;
        environment.insert(environment.end(), env.begin(), env.end());
        proxy_ = std::make_unique<ChildProcess>(SEAMED_PROXY, args, environment);
        ASSERT_TRUE(proxy_->wait_for_stderr("tg://proxy?")) << proxy_->stderr_text();
    }
    // Interrupts the proxy and returns its final statistics line.
    std::string stop() {
        proxy_->signal(SIGINT);
        EXPECT_EQ(proxy_->wait_exit(), 0);
        return line_with("Shutting down. Final stats: ");
    }
    bool logged(const std::string& text) { return proxy_->wait_for_stderr(text); }
    // The first log line holding `text`, once it has come; empty when it does not.
    std::string line_with(const std::string& text) const {
        if (!proxy_->wait_for_stderr(text)) return "";
        const std::string err = proxy_->stderr_text();
        const auto at = err.find(text);
        const auto start = err.rfind('\n', at) + 1;
        return err.substr(start, err.find('\n', at) - start);
    }

    std::unique_ptr<ChildProcess> proxy_;
};

}  // namespace quillmoor::test
