/*
 * Checks which host names the test CA's leaf certificate covers and how long its files last. For
 * each name a fresh CA and gateway are set up and a client trusting that CA connects, so the
 * answer comes from a real handshake.
 */
#include <gtest/gtest.h>

#include "gateway_driver.hpp"
#include "test_gateway.hpp"

namespace quillmoor::peers {
namespace {

using namespace self_test;

// Whether a client trusting only the test CA accepts the gateway's certificate for `host`.
bool certificate_accepted_for(const std::string& host) {
    TestCa ca({"cf-front.example", "127.0.0.9"});
    TestGateway gateway(ca, any_port());
    asio::ssl::context tls = ca.client_context();
    bool accepted = false;
    drive([&](asio::io_context& io) -> awaitable<void> {
        GatewayDriver driver(io, tls);
        try {
            co_await driver.connect(gateway.port(), host);
            // Reached only after a completed handshake; a refused certificate throws out of
            // connect and leaves the flag false.
            accepted = true;
        } catch (const std::system_error&) {
        }
    });
    return accepted;
}

TEST(TestCa, LeafCertificateNamesTheGatewayHostsAndTheExtraNames) {
    // Names one label below web.telegram.org are covered, but neither two labels below it nor its
    // parent domain.
    const std::vector<std::pair<std::string, bool>> table{
        {"kws2.web.telegram.org", true},   {"web.telegram.org", true},
        {"kws5-1.web.telegram.org", true}, {"localhost", true},
        {"cf-front.example", true},        {"telegram.org", false},
        {"a.b.web.telegram.org", false},   {"example.org", false},
    };
    for (const auto& [host, accepted] : table)
        EXPECT_EQ(certificate_accepted_for(host), accepted) << host;
}

TEST(TestCa, FilesLiveAsLongAsTheObject) {
    std::filesystem::path directory;
    {
        TestCa ca;
        directory = ca.directory();
        for (const auto& path : {ca.ca_path(), ca.leaf_path(), ca.key_path()})
            EXPECT_GT(std::filesystem::file_size(path), 0U) << path;
    }
    // The inner scope has destroyed the CA, and its directory must have gone with it; the path was
    // copied out beforehand.
    EXPECT_FALSE(std::filesystem::exists(directory));
}

}  // namespace
}  // namespace quillmoor::peers
