/*
 * Holds the client's fake-TLS helpers against the server's rules. A ClientHello built from a
 * secret goes through the server's check, and a server flight built from that hello's random and
 * session id goes through the client's check, so both directions must agree on one secret. The
 * last tests cover how application data is cut into records and taken back out of a buffer.
 */
#include <gtest/gtest.h>

#include "fake_tls_server_rules.hpp"

namespace quillmoor::peers {
namespace {

using self_test::build_server_flight;
using self_test::unix_now;
using self_test::verify_client_hello;

const Bytes secret = to_bytes("0123456789abcdef");

TEST(ClientHello, PassesTheServerCheckWithTheCurrentTime) {
    const ClientHello hello = make_client_hello(secret, "example.com");
    const auto verified = verify_client_hello(hello.record, secret);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->random, hello.random);
    EXPECT_EQ(verified->session_id, hello.session_id);
    // The tolerance covers the clock ticking over between building the hello and reading unix_now
    // here.
    EXPECT_NEAR(double(verified->timestamp), double(unix_now()), 2.0);
}

TEST(ClientHello, CarriesTheClockSkewInItsTimestamp) {
    for (std::int64_t skew : {-121, 120, 3600}) {
        const auto verified =
            verify_client_hello(make_client_hello(secret, "example.com", skew).record, secret);
        ASSERT_TRUE(verified);
        EXPECT_NEAR(double(verified->timestamp), double(unix_now() + skew), 2.0) << skew;
    }
}

TEST(ClientHello, FailsTheCheckWithAnotherSecret) {
    EXPECT_FALSE(verify_client_hello(make_client_hello(secret, "example.com").record,
                                     to_bytes("another secret!!")));
}

TEST(ClientHello, LooksLikeABrowserHandshakeRecord) {
    const ClientHello hello = make_client_hello(secret, "example.com");
    const Bytes& record = hello.record;
    EXPECT_EQ(record.size(), 517U);
    // Type 0x16 and version 0x0301, then the length 0x0200 = 512, which with the 5-byte record
    // header gives the 517 bytes above; 0x01 marks a ClientHello.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 6),
              (Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01}));
    // Offset 43 is 5 bytes of record header, 4 of handshake header, 2 of version and 32 of random;
    // the session id follows this length byte.
    EXPECT_EQ(record[43], 32);
    EXPECT_TRUE(std::equal(hello.session_id.begin(), hello.session_id.end(), record.begin() + 44));
    const std::string text(record.begin(), record.end());
    EXPECT_NE(text.find("example.com"), std::string::npos);
}

TEST(ServerFlight, AuthenticOnlyForItsSecretAndClientRandom) {
    const ClientHello hello = make_client_hello(secret, "example.com");
    const Bytes flight = build_server_flight(secret, hello.random, hello.session_id);
    EXPECT_TRUE(server_hello_is_authentic(secret, hello.random, flight));
    EXPECT_FALSE(server_hello_is_authentic(to_bytes("another secret!!"), hello.random, flight));
    EXPECT_FALSE(server_hello_is_authentic(secret, random_bytes(32), flight));
    Bytes tampered = flight;
    // One flipped bit in the last byte must be enough, so the proof has to cover the flight to its
    // end.
    tampered.back() ^= 1;
    EXPECT_FALSE(server_hello_is_authentic(secret, hello.random, tampered));
}

TEST(Records, ApplicationDataIsCutAtTheRecordLimit) {
    // 40000 = 16384 + 16384 + 7232. No data gives no record at all, not an empty one.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> table{
        {0, {}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
    for (const auto& [size, record_sizes] : table) {
        Bytes wire = wrap_application_data(random_bytes(size));
        std::vector<std::size_t> seen;
        while (auto record = take_record(wire)) {
            EXPECT_EQ(record->type(), RecordType::application_data);
            seen.push_back(record->payload().size());
        }
        EXPECT_EQ(seen, record_sizes) << size;
        EXPECT_TRUE(wire.empty());
    }
}

TEST(Records, AnIncompleteRecordStaysBuffered) {
    Bytes wire = wrap_application_data(Bytes(100, 5));
    wire.pop_back();
    EXPECT_FALSE(take_record(wire));
    // 5 header bytes + 100 of payload - 1 = 104: a failed take removes nothing from the buffer.
    EXPECT_EQ(wire.size(), 104U);
    EXPECT_EQ(change_cipher_spec_record(), (Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}));
}

}  // namespace
}  // namespace quillmoor::peers
