#include "fake_tls.hpp"

#include <algorithm>
#include <initializer_list>
#include <random>

namespace quillmoor {

namespace {

constexpr std::size_t HANDSHAKE_TYPE_POS = 5;
constexpr std::uint8_t HANDSHAKE_CLIENT_HELLO = 1;
constexpr std::size_t SESSION_ID_LEN_POS = SESSION_ID_OFFSET - 1;
// The last 4 bytes of the client random hide the timestamp, XORed with the HMAC.
constexpr std::size_t SIGNED_RANDOM_LEN = 28;

constexpr std::array<std::uint8_t, 6> CCS_FRAME = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
constexpr std::size_t SH_RANDOM_OFF = 11;
constexpr std::size_t SH_SESSID_OFF = 44;
constexpr std::size_t SH_PUBKEY_OFF = 89;
constexpr std::size_t SH_PUBKEY_LEN = 32;
constexpr std::size_t FILLER_MIN = 1900;
constexpr std::size_t FILLER_MAX = 2100;

// A TLS 1.3 ServerHello choosing TLS_AES_128_GCM_SHA256 and x25519; the
// random, session id and key share stay zero here and are filled per answer.
constexpr std::array<std::uint8_t, 127> SERVER_HELLO_TEMPLATE = [] {
    std::array<std::uint8_t, 127> t{};
    auto put = [&t](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), t.begin() + at);
    };
    put(0, {0x16, 0x03, 0x03, 0x00, 0x7A});        // handshake record of 122 bytes
    put(5, {0x02, 0x00, 0x00, 0x76, 0x03, 0x03});  // ServerHello of 118 bytes
    put(SH_SESSID_OFF - 1, {SESSION_ID_LEN});
    put(76, {0x13, 0x01, 0x00, 0x00, 0x2E});  // cipher suite, no compression, extensions
    put(81, {0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, SH_PUBKEY_LEN});  // key_share
    put(121, {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});  // supported_versions: TLS 1.3
    return t;
}();

void append_record_header(Bytes& out, std::uint8_t type, std::size_t length) {
    out.insert(out.end(), {type, 0x03, 0x03, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)});
}

void append_random(Bytes& out, std::size_t n) {
    const std::size_t start = out.size();
    out.resize(start + n);
    random_fill(std::span(out).subspan(start));
}

// The filler only hides the flight's length, so it needs no strong source.
std::size_t filler_len() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(FILLER_MIN, FILLER_MAX)(generator);
}

Sha256Digest client_hello_mac(ByteView record, ByteView secret) {
    Bytes unsigned_record(record.begin(), record.end());
    std::fill_n(unsigned_record.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN, 0);
    return hmac_sha256(secret, unsigned_record);
}

std::uint32_t hidden_timestamp(const ClientRandom& random, const Sha256Digest& mac) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < CLIENT_RANDOM_LEN - SIGNED_RANDOM_LEN; ++i) {
        const std::size_t at = SIGNED_RANDOM_LEN + i;
        value |= std::uint32_t{static_cast<std::uint8_t>(random[at] ^ mac[at])} << (8 * i);
    }
    return value;
}

SessionId echoed_session_id(ByteView record) {
    SessionId id{};
    if (record.size() >= SESSION_ID_OFFSET + SESSION_ID_LEN &&
        record[SESSION_ID_LEN_POS] == SESSION_ID_LEN)
        std::copy_n(record.begin() + SESSION_ID_OFFSET, SESSION_ID_LEN, id.begin());
    return id;
}

}  // namespace

std::optional<VerifiedClientHello> verify_client_hello(ByteView data, ByteView secret,
                                                       std::chrono::sys_seconds now) {
    if (data.size() < CLIENT_RANDOM_OFFSET + CLIENT_RANDOM_LEN ||
        data[0] != TLS_RECORD_HANDSHAKE || data[HANDSHAKE_TYPE_POS] != HANDSHAKE_CLIENT_HELLO)
        return std::nullopt;

    VerifiedClientHello hello;
    std::copy_n(data.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN,
                hello.client_random.begin());
    const Sha256Digest mac = client_hello_mac(data, secret);
    if (!constant_time_equal(ByteView(mac).first(SIGNED_RANDOM_LEN),
                             ByteView(hello.client_random).first(SIGNED_RANDOM_LEN)))
        return std::nullopt;

    hello.timestamp = hidden_timestamp(hello.client_random, mac);
    const std::chrono::sys_seconds sent{std::chrono::seconds{hello.timestamp}};
    if (std::chrono::abs(now - sent) > TIMESTAMP_TOLERANCE) return std::nullopt;

    hello.session_id = echoed_session_id(data);
    return hello;
}

Bytes build_server_hello(ByteView secret, const ClientRandom& client_random,
                         const SessionId& session_id) {
    Bytes flight(SERVER_HELLO_TEMPLATE.begin(), SERVER_HELLO_TEMPLATE.end());
    std::copy(session_id.begin(), session_id.end(), flight.begin() + SH_SESSID_OFF);
    random_fill(std::span(flight).subspan(SH_PUBKEY_OFF, SH_PUBKEY_LEN));
    flight.insert(flight.end(), CCS_FRAME.begin(), CCS_FRAME.end());
    const std::size_t filler = filler_len();
    append_record_header(flight, TLS_RECORD_APPDATA, filler);
    append_random(flight, filler);

    Bytes signed_part(client_random.begin(), client_random.end());
    signed_part.insert(signed_part.end(), flight.begin(), flight.end());
    const Sha256Digest mac = hmac_sha256(secret, signed_part);
    std::copy(mac.begin(), mac.end(), flight.begin() + SH_RANDOM_OFF);
    return flight;
}

void wrap_tls_record(ByteView data, Bytes& out) {
    const std::size_t records = (data.size() + TLS_APPDATA_MAX - 1) / TLS_APPDATA_MAX;
    out.reserve(out.size() + data.size() + records * TLS_HEADER_LEN);
    for (std::size_t at = 0; at < data.size(); at += TLS_APPDATA_MAX) {
        const ByteView payload = data.subspan(at, std::min(TLS_APPDATA_MAX, data.size() - at));
        append_record_header(out, TLS_RECORD_APPDATA, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
    }
}

TlsRecordHeader parse_tls_record_header(std::span<const std::uint8_t, TLS_HEADER_LEN> header) {
    return {header[0], static_cast<std::size_t>(header[3] << 8 | header[4])};
}

}  // namespace quillmoor
