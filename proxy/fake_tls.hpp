// Fake TLS for "ee" clients: the ClientHello check, the ServerHello flight,
// the record layer that carries the obfuscated stream afterwards, and the
// masking relay for clients that fail the check. No real TLS cryptography
// happens; records carry the MTProto bytes as they are.
#pragma once

#include "client_stream.hpp"
#include "crypto.hpp"
#include "draining.hpp"
#include "socket_options.hpp"
#include "stats.hpp"
#include "timeout.hpp"
#include "tls_record_format.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

namespace quillmoor {

inline constexpr std::size_t CLIENT_RANDOM_OFFSET = 11;
inline constexpr std::size_t CLIENT_RANDOM_LEN = 32;
inline constexpr std::size_t SESSION_ID_OFFSET = 44;
inline constexpr std::size_t SESSION_ID_LEN = 32;
inline constexpr std::chrono::seconds TIMESTAMP_TOLERANCE{120};

using ClientRandom = std::array<std::uint8_t, CLIENT_RANDOM_LEN>;
using SessionId = std::array<std::uint8_t, SESSION_ID_LEN>;

struct VerifiedClientHello {
    ClientRandom client_random{};
    SessionId session_id{};       // all zero unless the client sent one of 32 bytes
    std::uint32_t timestamp = 0;  // Unix seconds
};

struct TlsRecordHeader {
    std::uint8_t type = 0;
    std::size_t length = 0;  // of the body that follows
};

enum class HelloVerdict {
    verified,      // our HMAC and a time within TIMESTAMP_TOLERANCE
    clock_skewed,  // our HMAC, but the client's clock is too far from ours
    not_ours,      // not a ClientHello signed with the secret
};

struct ClientHelloCheck {
    HelloVerdict verdict = HelloVerdict::not_ours;
    // The client's clock minus ours, in seconds; 0 when not_ours.
    std::int64_t skew_seconds = 0;
    // Present exactly when verified: only such a hello may be answered.
    std::optional<VerifiedClientHello> hello;
};

// `data` is one whole record as received, header included. A skewed clock is
// told apart from a stranger so that the user can be told to fix the device's
// clock; either way the client gets no ServerHello.
ClientHelloCheck verify_client_hello(
    ByteView data, ByteView secret,
    std::chrono::sys_seconds now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

// The whole answer flight: ServerHello, ChangeCipherSpec and one record of
// random filler, signed over the client's random.
Bytes build_server_hello(ByteView secret, const ClientRandom& client_random,
                         const SessionId& session_id);

inline std::array<std::uint8_t, tls13::HEADER_SIZE> record_header(std::uint8_t type,
                                                                  std::size_t length) {
    return {type, tls13::LEGACY_VERSION[0], tls13::LEGACY_VERSION[1],
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

template <typename Out>
void append_record_header(Out& out, std::uint8_t type, std::size_t length) {
    const auto header = record_header(type, length);
    out.insert(out.end(), header.begin(), header.end());
}

// Appends `data` to `out` (a vector of bytes) as application-data records of at
// most tls13::MAX_CONTENT bytes each; empty data appends nothing.
template <typename Out>
void wrap_tls_record(ByteView data, Out& out) {
    const std::size_t records = (data.size() + tls13::MAX_CONTENT - 1) / tls13::MAX_CONTENT;
    out.reserve(out.size() + data.size() + records * tls13::HEADER_SIZE);
    for (std::size_t at = 0; at < data.size(); at += tls13::MAX_CONTENT) {
        const ByteView payload = data.subspan(at, std::min(tls13::MAX_CONTENT, data.size() - at));
        append_record_header(out, tls13::ContentType::application_data, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
    }
}

TlsRecordHeader parse_tls_record_header(std::span<const std::uint8_t, tls13::HEADER_SIZE> header);

// The client's traffic after the ServerHello: application-data payload read
// out of records and written into them. Payload is handed on in the pieces
// that arrive; a record is never awaited whole. Raw bytes are read straight
// into the caller's buffer, whatever records they cross, and the payload in
// them is moved together there: one raw read serves many records. ChangeCipherSpec
// records and empty application-data records are skipped; any other record
// type reads as the end. The stream's end where a record header is due, or
// inside a ChangeCipherSpec body, throws std::system_error(asio::error::eof)
// from every read. The reads share their place in the records, so they can be
// mixed.
class FakeTlsStream final : public ClientStream {
public:
    explicit FakeTlsStream(ClientStream& raw) : raw_(raw) {}

    asio::awaitable<void> wait_readable() override { return raw_.wait_readable(); }
    std::optional<std::size_t> read_available(std::span<std::uint8_t> buffer) override;
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<void> read_exactly(std::span<std::uint8_t> buffer) override;
    asio::awaitable<void> write(ByteView data) override;
    void shutdown_send() override { raw_.shutdown_send(); }
    asio::awaitable<void> close(Seconds limit) override { return raw_.close(limit); }

private:
    // Takes in `raw`, bytes just read from the raw stream, whatever records
    // they cross: their payload moves to the front of `raw`, the rest is
    // taken or skipped. Returns how many bytes of payload they held.
    std::size_t take_in(std::span<std::uint8_t> raw);
    void open_record();
    // An ending record's header stays held, so the stream reads as ended
    // from then on.
    bool ended() const { return header_got_ == header_.size(); }
    // What a read returns when the raw stream has ended: 0 inside a payload,
    // eof thrown anywhere else.
    std::size_t raw_stream_ended() const;
    void rethrow_held_failure();

    ClientStream& raw_;
    std::array<std::uint8_t, tls13::HEADER_SIZE> header_{};
    std::size_t header_got_ = 0;  // bytes of header_ read so far
    std::size_t skip_left_ = 0;   // of the current ChangeCipherSpec body, still on the wire
    std::size_t read_left_ = 0;   // of the current record's payload, still on the wire
    // The raw stream's failure met after payload was read; the next read throws it.
    std::exception_ptr held_failure_;
};

// How clients are held while relayed to the masking domain.
struct MaskingRelay {
    Seconds connect{10};
    Seconds idle{60};     // no byte either way this long ends the relay
    Seconds close{1};     // the site's socket drains this long at the end
    SocketTuning tuning;  // of the site's socket
    // Caps the relays at once, the oldest pushed out first; required.
    HeldStrangers* relays = nullptr;
    // Counts the relays that reached the site; required.
    Counter* masked = nullptr;
};

// Relays the client, unchanged, to `domain` port 443 until both directions
// end, after sending `initial_data` there first. Each side's end of stream is
// passed on to the other, so that an answer on its way still arrives. Closes
// the site's connection, not the client's. Never throws.
asio::awaitable<void> proxy_to_masking_domain(TcpStream& client, ByteView initial_data,
                                              const std::string& domain, const std::string& label,
                                              const MaskingRelay& rules);

}  // namespace quillmoor
