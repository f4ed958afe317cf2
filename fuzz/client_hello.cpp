// The ClientHello check on arbitrary records, at a fixed time. The first byte
// chooses: even, the record is checked as it is; odd, it is first signed here
// the way a fake-TLS client signs it, with a clock skew taken from the second
// byte, so that the verdicts past the HMAC are reached and can be checked.
#include "fuzz_support.hpp"

#include "fake_tls.hpp"

using namespace quillmoor;
using quillmoor::fuzz::Input;

namespace {

const std::array<std::uint8_t, 16> SECRET = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
constexpr std::chrono::sys_seconds NOW{std::chrono::seconds{1'700'000'000}};
constexpr std::size_t SIGNED_LEN = 28;

void sign(Bytes& record, std::uint32_t timestamp) {
    std::fill_n(record.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN, 0);
    const Sha256Digest mac = hmac_sha256(SECRET, record);
    std::copy_n(mac.begin(), CLIENT_RANDOM_LEN, record.begin() + CLIENT_RANDOM_OFFSET);
    for (std::size_t i = 0; i < 4; ++i)
        record[CLIENT_RANDOM_OFFSET + SIGNED_LEN + i] =
            mac[SIGNED_LEN + i] ^ static_cast<std::uint8_t>(timestamp >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const bool signed_here = in.byte() & 1;
    // -512..508 seconds, on both sides of TIMESTAMP_TOLERANCE.
    const std::int64_t skew = std::int64_t{static_cast<std::int8_t>(in.byte())} * 4;
    Bytes record(in.rest().begin(), in.rest().end());

    const bool is_hello = record.size() >= CLIENT_RANDOM_OFFSET + CLIENT_RANDOM_LEN &&
                          record[0] == tls13::ContentType::handshake && record[5] == 1;
    if (signed_here && is_hello)
        sign(record, static_cast<std::uint32_t>(NOW.time_since_epoch().count() + skew));

    const ClientHelloCheck check = verify_client_hello(record, SECRET, NOW);
    FUZZ_CHECK(check.hello.has_value() == (check.verdict == HelloVerdict::verified));
    if (check.verdict == HelloVerdict::not_ours) FUZZ_CHECK(check.skew_seconds == 0);
    if (signed_here && is_hello) {
        const bool in_time = std::abs(skew) <= TIMESTAMP_TOLERANCE.count();
        FUZZ_CHECK(check.verdict ==
                   (in_time ? HelloVerdict::verified : HelloVerdict::clock_skewed));
        FUZZ_CHECK(check.skew_seconds == skew);
    }
    if (check.hello) {
        const VerifiedClientHello& hello = *check.hello;
        FUZZ_CHECK(std::equal(hello.client_random.begin(), hello.client_random.end(),
                              record.begin() + CLIENT_RANDOM_OFFSET));
        const Bytes flight = build_server_hello(SECRET, hello.client_random, hello.session_id);
        FUZZ_CHECK(flight.size() > tls13::HEADER_SIZE);
    }

    if (record.size() >= tls13::HEADER_SIZE) {
        const TlsRecordHeader header =
            parse_tls_record_header(std::span(record).first<tls13::HEADER_SIZE>());
        FUZZ_CHECK(header.type == record[0] && header.length <= 0xFFFF);
    }
    Bytes wrapped;
    wrap_tls_record(record, wrapped);
    const std::size_t records = (record.size() + tls13::MAX_CONTENT - 1) / tls13::MAX_CONTENT;
    FUZZ_CHECK(wrapped.size() == record.size() + records * tls13::HEADER_SIZE);
    return 0;
}
