// The client's side of fake TLS: a ClientHello that carries the secret's HMAC,
// the check of the server's answer flight, and the record layer after it.
#pragma once

#include <optional>
#include <string_view>

#include "peer_crypto.hpp"

namespace quillmoor::peers {

enum class RecordType : std::uint8_t {
    change_cipher_spec = 20,
    alert = 21,
    handshake = 22,
    application_data = 23
};

inline constexpr std::size_t record_header_size = 5;
inline constexpr std::size_t max_record_payload = 16384;
inline constexpr std::size_t client_random_offset = 11;
inline constexpr std::size_t client_random_size = 32;

struct ClientHello {
    Bytes record;
    Bytes random;
    Bytes session_id;
};

// A TLS 1.3-looking ClientHello record for `server_name`, whose random field
// proves knowledge of `secret` at the current time shifted by `clock_skew_seconds`.
ClientHello make_client_hello(ByteView secret, std::string_view server_name,
                              std::int64_t clock_skew_seconds = 0);

// Whether the flight's server random is the HMAC of the client random and the
// flight, keyed with the secret: the client's proof that it reached the proxy.
bool server_hello_is_authentic(ByteView secret, ByteView client_random, ByteView flight);

struct TlsRecord {
    Bytes bytes;  // header and payload as received

    RecordType type() const { return static_cast<RecordType>(bytes[0]); }
    ByteView payload() const { return ByteView(bytes).subspan(record_header_size); }
};

Bytes encode_record(RecordType type, ByteView payload);
Bytes change_cipher_spec_record();

// `payload` as consecutive application-data records of at most `record_limit` bytes.
Bytes wrap_application_data(ByteView payload, std::size_t record_limit = max_record_payload);

// Removes and returns the whole record at the front of `wire`, or nothing while it is incomplete.
std::optional<TlsRecord> take_record(Bytes& wire);

}  // namespace quillmoor::peers
