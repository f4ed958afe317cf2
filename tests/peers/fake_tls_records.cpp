/*
 * Builds the client's fake TLS bytes and checks the server's. The ClientHello is assembled inside
 * out, each part wrapped in its length, with the random field left zero; the HMAC of that whole
 * record, mixed with the time, then fills the field. The check of the server's flight also zeroes
 * the random before hashing. After the hello, payload travels in plain record framing: one
 * function cuts it into records, another takes whole records off the front of a receive buffer.
 */
#include "fake_tls_records.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace quillmoor::peers {

namespace {

// The first 28 of the digest's 32 bytes go out unchanged; the last 4 are mixed with the timestamp.
constexpr std::size_t hmac_prefix_size = 28;
constexpr std::size_t session_id_size = 32;
// Browsers pad their ClientHello records to this size; the proxy should see a familiar shape.
constexpr std::size_t usual_client_hello_size = 517;

// Writes the highest byte first: 517 in a width of 2 becomes 0x02 0x05. Bits beyond the width are
// dropped, so callers must choose a width that holds the value.
void append_be(Bytes& out, std::size_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes with_length(std::size_t width, ByteView body) {
    Bytes out;
    append_be(out, body.size(), width);
    append(out, body);
    return out;
}

Bytes extension(std::uint16_t type, ByteView body) {
    Bytes out;
    append_be(out, type, 2);
    append(out, with_length(2, body));
    return out;
}

// Three lengths nest here. An 11-byte name gives an entry of 14 bytes, a list of 16 with its
// length, and an extension of 20 with type and length.
Bytes server_name_extension(std::string_view server_name) {
    Bytes entry{0x00};  // host_name
    append(entry, with_length(2, to_bytes(server_name)));
    return extension(0x0000, with_length(2, entry));
}

Bytes key_share_extension() {
    Bytes share{0x00, 0x1D};  // x25519
    // Random bytes fill the place of a public key. No private key belongs to them, so no key
    // exchange can be completed from this share.
    append(share, with_length(2, random_bytes(32)));
    return extension(0x0033, with_length(2, share));
}

Bytes extensions_without_padding(std::string_view server_name) {
    Bytes out = server_name_extension(server_name);
    append(out, extension(0x000A, Bytes{0x00, 0x04, 0x00, 0x1D, 0x00, 0x17}));  // supported_groups
    append(out,
           extension(0x000D, Bytes{0x00, 0x08, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03}));
    append(out, extension(0x002B, Bytes{0x02, 0x03, 0x04}));  // supported_versions: TLS 1.3
    append(out, extension(0x002D, Bytes{0x01, 0x01}));        // psk_key_exchange_modes
    append(out, key_share_extension());
    return out;
}

Bytes client_hello_body(ByteView session_id, ByteView extensions) {
    Bytes body{0x03, 0x03};
    // The random stays zero because the HMAC is taken over the record in this state. It starts at
    // offset 11 of the record: 5 bytes of record header, 4 of handshake header and 2 of version.
    body.resize(body.size() + client_random_size, 0);
    append(body, with_length(1, session_id));
    append(body, with_length(2, Bytes{0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xC0, 0x2B, 0xC0, 0x2F}));
    append(body, Bytes{0x01, 0x00});  // compression: none
    append(body, with_length(2, extensions));
    return body;
}

Bytes handshake_record(ByteView client_hello_body) {
    Bytes handshake{0x01};  // ClientHello
    append(handshake, with_length(3, client_hello_body));
    Bytes record = encode_record(RecordType::handshake, handshake);
    // Has to come before the HMAC, which covers the record header too.
    record[2] = 0x01;  // browsers announce TLS 1.0 in the ClientHello's record header
    return record;
}

Bytes padded_client_hello_record(ByteView session_id, std::string_view server_name) {
    Bytes extensions = extensions_without_padding(server_name);
    // Builds the record once just to measure it. If it has 250 bytes, the padding body gets 517 -
    // 250 - 4 = 263 and the final record 517. The length fields have fixed widths, so padding
    // changes no other size. From 513 bytes on, no padding is added.
    const std::size_t unpadded = handshake_record(client_hello_body(session_id, extensions)).size();
    const std::size_t padding_header = 4;
    if (unpadded + padding_header < usual_client_hello_size)
        append(extensions,
               extension(0x0015, Bytes(usual_client_hello_size - unpadded - padding_header, 0)));
    return handshake_record(client_hello_body(session_id, extensions));
}

std::uint32_t unix_time_with_skew(std::int64_t skew_seconds) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(now.count() + skew_seconds);
}

// Works on a copy, so the caller's record keeps its random. The record must reach past the random
// field.
Bytes zeroed_random(ByteView record) {
    Bytes copy(record.begin(), record.end());
    std::fill_n(copy.begin() + client_random_offset, client_random_size, 0);
    return copy;
}

}  // namespace

ClientHello make_client_hello(ByteView secret, std::string_view server_name,
                              std::int64_t clock_skew_seconds) {
    Bytes session_id = random_bytes(session_id_size);
    Bytes record = padded_client_hello_record(session_id, server_name);
    // Taken while the record's random is still zero; copying the result in earlier would change
    // the digest.
    Bytes random = hmac_sha256(secret, record);
    const std::uint32_t timestamp = unix_time_with_skew(clock_skew_seconds);
    // The lowest byte goes first, unlike the lengths: a timestamp of 0x01020304 is XORed as 04 03
    // 02 01 into bytes 28 to 31.
    for (std::size_t i = 0; i < 4; ++i)
        random[hmac_prefix_size + i] ^= static_cast<std::uint8_t>(timestamp >> (8 * i));
    std::copy(random.begin(), random.end(), record.begin() + client_random_offset);
    return ClientHello{std::move(record), std::move(random), std::move(session_id)};
}

bool server_hello_is_authentic(ByteView secret, ByteView client_random, ByteView flight) {
    // The random ends at byte 11 + 32 = 43; a shorter flight would make the fill and the
    // comparison below run past its end.
    if (flight.size() < client_random_offset + client_random_size) return false;
    // The client's random is hashed first, which ties the answer to this one hello. All 32 bytes
    // must match, as no timestamp is mixed in on this side.
    const Bytes expected = hmac_sha256(secret, concat(client_random, zeroed_random(flight)));
    return std::equal(expected.begin(), expected.end(), flight.begin() + client_random_offset);
}

Bytes encode_record(RecordType type, ByteView payload) {
    // The length field has two bytes, and append_be would silently cut a larger value.
    if (payload.size() > 0xFFFF)
        throw std::invalid_argument("a TLS record holds at most 65535 bytes");
    Bytes record{static_cast<std::uint8_t>(type), 0x03, 0x03};
    append(record, with_length(2, payload));
    return record;
}

Bytes change_cipher_spec_record() {
    return encode_record(RecordType::change_cipher_spec, Bytes{0x01});
}

Bytes wrap_application_data(ByteView payload, std::size_t record_limit) {
    // Written in place: the bench wraps a mebibyte at a time with it.
    Bytes out;
    // The limit must be above zero, as it divides here and advances the loop, and must fit the
    // two-byte length. 40000 bytes at 16384 count as 2 + 1 = 3 records, so 15 bytes of headers. An
    // empty payload yields no record.
    out.reserve(payload.size() + (payload.size() / record_limit + 1) * record_header_size);
    for (std::size_t offset = 0; offset < payload.size(); offset += record_limit) {
        const ByteView part =
            payload.subspan(offset, std::min(record_limit, payload.size() - offset));
        out.push_back(static_cast<std::uint8_t>(RecordType::application_data));
        out.insert(out.end(), {0x03, 0x03});
        append_be(out, part.size(), 2);
        append(out, part);
    }
    return out;
}

std::optional<TlsRecord> take_record(Bytes& wire) {
    if (wire.size() < record_header_size) return std::nullopt;
    // Bytes 3 and 4 hold the payload length, high byte first: 0x01 0x02 means 258, so the whole
    // record takes 263 bytes.
    const std::size_t size = record_header_size + (std::size_t{wire[3]} << 8 | wire[4]);
    if (wire.size() < size) return std::nullopt;
    TlsRecord record{Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(size))};
    // Later bytes stay in place, so repeated calls take the records in order.
    wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(size));
    return record;
}

}  // namespace quillmoor::peers
