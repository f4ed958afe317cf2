// The server's half of fake TLS, written here only to check the client's half
// against it: the ClientHello check and the ServerHello flight.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "fake_tls_records.hpp"

namespace quillmoor::peers::self_test {

// What build_server_flight needs from a hello that passed the check. The random is kept as
// received, with the timestamp still masked in its last four bytes.
struct VerifiedHello {
    Bytes random;
    Bytes session_id;
    std::uint32_t timestamp = 0;
};

inline std::optional<VerifiedHello> verify_client_hello(ByteView record, ByteView secret) {
    // 43 bytes reach just past the random: 5 of record header, 4 of handshake header, 2 of
    // version, 32 of random. Type 22 is a handshake and 1 a ClientHello.
    if (record.size() < 43 || record[0] != 22 || record[5] != 1) return std::nullopt;
    Bytes zeroed(record.begin(), record.end());
    // The MAC was computed before the random existed, so it is checked over the record with that
    // field zeroed.
    std::fill_n(zeroed.begin() + 11, 32, 0);
    const Bytes mac = hmac_sha256(secret, zeroed);
    const ByteView random = record.subspan(11, 32);
    if (!std::equal(mac.begin(), mac.begin() + 28, random.begin())) return std::nullopt;
    std::uint32_t timestamp = 0;
    // The last four bytes are the MAC XORed with the timestamp, low byte first; the time is
    // returned without being compared to the clock.
    for (std::size_t i = 0; i < 4; ++i)
        timestamp |= std::uint32_t(random[28 + i] ^ mac[28 + i]) << (8 * i);
    const bool has_session_id = record.size() >= 76 && record[43] == 32;
    return VerifiedHello{
        Bytes(random.begin(), random.end()),
        has_session_id ? Bytes(record.begin() + 44, record.begin() + 76) : Bytes(32, 0), timestamp};
}

inline Bytes build_server_flight(ByteView secret, ByteView client_random, ByteView session_id) {
    // The lengths are fixed and assume a 32-byte session id: 0x7A is 122, the 4-byte handshake
    // header plus a body of 0x76, or 118.
    Bytes flight = {0x16, 0x03, 0x03, 0x00, 0x7A, 0x02, 0x00, 0x00, 0x76, 0x03, 0x03};
    flight.resize(43, 0);  // server random, filled last
    flight.push_back(0x20);
    flight.insert(flight.end(), session_id.begin(), session_id.end());
    for (std::uint8_t b :
         {0x13, 0x01, 0x00, 0x00, 0x2E, 0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20})
        flight.push_back(b);
    const Bytes key_share = random_bytes(32);
    flight.insert(flight.end(), key_share.begin(), key_share.end());
    for (std::uint8_t b : {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04}) flight.push_back(b);
    const Bytes tail = concat(change_cipher_spec_record(),
                              encode_record(RecordType::application_data, random_bytes(1900)));
    flight.insert(flight.end(), tail.begin(), tail.end());
    // Must come last, as the MAC covers the client random and the whole flight, including the
    // records after the ServerHello, while the server random is still zero.
    const Bytes mac = hmac_sha256(secret, concat(client_random, flight));
    std::copy(mac.begin(), mac.end(), flight.begin() + 11);
    return flight;
}

// Cut to 32 bits to match the width of VerifiedHello::timestamp.
inline std::uint32_t unix_now() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace quillmoor::peers::self_test
