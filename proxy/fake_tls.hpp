// Fake TLS for "ee" clients: the ClientHello check, the ServerHello flight and
// the record layer that carries the obfuscated stream afterwards. No real TLS
// cryptography happens; records carry the MTProto bytes as they are.
#pragma once

#include "crypto.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillmoor {

inline constexpr std::uint8_t TLS_RECORD_HANDSHAKE = 22;
inline constexpr std::uint8_t TLS_RECORD_CCS = 20;
inline constexpr std::uint8_t TLS_RECORD_APPDATA = 23;
inline constexpr std::size_t TLS_HEADER_LEN = 5;
inline constexpr std::size_t CLIENT_RANDOM_OFFSET = 11;
inline constexpr std::size_t CLIENT_RANDOM_LEN = 32;
inline constexpr std::size_t SESSION_ID_OFFSET = 44;
inline constexpr std::size_t SESSION_ID_LEN = 32;
inline constexpr std::chrono::seconds TIMESTAMP_TOLERANCE{120};
inline constexpr std::size_t TLS_APPDATA_MAX = 16384;

using ClientRandom = std::array<std::uint8_t, CLIENT_RANDOM_LEN>;
using SessionId = std::array<std::uint8_t, SESSION_ID_LEN>;

struct VerifiedClientHello {
    ClientRandom client_random{};
    SessionId session_id{};  // all zero unless the client sent one of 32 bytes
    std::uint32_t timestamp = 0;  // Unix seconds
};

struct TlsRecordHeader {
    std::uint8_t type = 0;
    std::size_t length = 0;  // of the body that follows
};

// `data` is one whole record as received, header included. Nothing unless
// the client random carries our HMAC and a time within TIMESTAMP_TOLERANCE
// of `now`.
std::optional<VerifiedClientHello> verify_client_hello(
    ByteView data, ByteView secret,
    std::chrono::sys_seconds now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

// The whole answer flight: ServerHello, ChangeCipherSpec and one record of
// random filler, signed over the client's random.
Bytes build_server_hello(ByteView secret, const ClientRandom& client_random,
                         const SessionId& session_id);

// Appends `data` to `out` as application-data records of at most
// TLS_APPDATA_MAX bytes each; empty data appends nothing.
void wrap_tls_record(ByteView data, Bytes& out);

TlsRecordHeader parse_tls_record_header(std::span<const std::uint8_t, TLS_HEADER_LEN> header);

}  // namespace quillmoor
