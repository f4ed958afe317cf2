// The shape of TLS records (RFC 8446, section 5.1) and of the messages they
// carry once a handshake is done: shared by the records the TLS socket
// protects and by fake TLS, which only wears their shape.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmoor::tls13 {

inline constexpr std::size_t HEADER_SIZE = 5;
// The most content one record holds.
inline constexpr std::size_t MAX_CONTENT = 16384;
// The version every record header names, whatever was agreed.
inline constexpr std::uint8_t LEGACY_VERSION[] = {0x03, 0x03};

// Unscoped, so that a type byte as received compares with it as it is.
enum ContentType : std::uint8_t {
    change_cipher_spec = 20,
    alert = 21,
    handshake = 22,
    application_data = 23,
};

// Handshake messages after the handshake (section 4.6).
inline constexpr std::uint8_t NEW_SESSION_TICKET = 4;
inline constexpr std::uint8_t KEY_UPDATE = 24;
inline constexpr std::uint8_t UPDATE_NOT_REQUESTED = 0;
inline constexpr std::uint8_t UPDATE_REQUESTED = 1;

// Alerts (section 6).
inline constexpr std::uint8_t WARNING = 1;
inline constexpr std::uint8_t CLOSE_NOTIFY = 0;

}  // namespace quillmoor::tls13
