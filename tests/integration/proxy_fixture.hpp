// A test that runs the real quillmoor-proxy with a known secret and reads its log.
#pragma once

#include "peer_crypto.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace quillmoor::test {

const std::string PROXY = QUILLMOOR_PROXY_BIN;
const std::string SECRET_HEX = "00112233445566778899aabbccddeeff";
const peers::Bytes SECRET = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const peers::Bytes OTHER_SECRET(16, 0x5a);
constexpr std::uint16_t PORT = 1443;

class ProxyTest : public testing::Test {
protected:
    // Starts the proxy with debug logging, the known secret, no pool, no Cloudflare
    // route and `extra`; its gateway is on loopback. Sessions for the DCs without a
    // gateway here are for engine tests, which put the DCs' own servers on loopback.
    void start(const std::vector<std::string>& extra = {},
               const std::vector<std::string>& env = {}) {
        std::vector<std::string> args = {"-v",          "--secret",    SECRET_HEX,    "--pool-size",
                                         "0",           "--dc-ip",     "2:127.0.0.1", "--dc-ip",
                                         "4:127.0.0.1", "--no-cfproxy"};
        args.insert(args.end(), extra.begin(), extra.end());
        proxy_ = std::make_unique<ChildProcess>(PROXY, args, env);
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
