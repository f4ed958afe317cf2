/*
 * Makes a proxy session look like TLS 1.3, and can relay a client to a real site instead.
 * verify_client_hello checks an HMAC carried in the ClientHello's random, and build_server_hello
 * answers with a flight signed with the secret over that same random. FakeTlsStream then carries
 * the session inside application-data records, removing their headers on reading and adding them
 * on writing, without encrypting anything itself. proxy_to_masking_domain connects to the masking
 * domain, passes on the bytes already read from the client and copies both ways until both
 * directions end or the relay goes idle.
 */
#include "fake_tls.hpp"

#include "buffers.hpp"
#include "errors.hpp"
#include "logging.hpp"
#include "stats.hpp"
#include "timeout.hpp"

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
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
// Offsets count from the start of the record: 5 bytes of record header, 4 of handshake header and
// 2 of version put the random at 11. Its 32 bytes end at 43, the session id's length byte, so the
// id starts at 44.
constexpr std::size_t SH_RANDOM_OFF = 11;
constexpr std::size_t SH_SESSID_OFF = 44;
constexpr std::size_t SH_PUBKEY_OFF = 89;
constexpr std::size_t SH_PUBKEY_LEN = 32;
constexpr std::size_t FILLER_MIN = 1900;
constexpr std::size_t FILLER_MAX = 2100;

constexpr const char* MASKING_PORT = "443";

// A TLS 1.3 ServerHello choosing TLS_AES_128_GCM_SHA256 and x25519; the
// random, session id and key share stay zero here and are filled per answer.
constexpr std::array<std::uint8_t, 127> SERVER_HELLO_TEMPLATE = [] {
    // Built at compile time, so a piece written past the 127 bytes would not compile.
    std::array<std::uint8_t, 127> t{};
    auto put = [&t](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), t.begin() + at);
    };
    // The lengths nest and must change together: 127 - 5 = 122 (0x7A) for the record, and 122 - 4
    // = 118 (0x76) for the message.
    put(0, {0x16, 0x03, 0x03, 0x00, 0x7A});        // handshake record of 122 bytes
    put(5, {0x02, 0x00, 0x00, 0x76, 0x03, 0x03});  // ServerHello of 118 bytes
    put(SH_SESSID_OFF - 1, {SESSION_ID_LEN});
    // The extensions take 0x2E = 46 bytes: 40 for key_share (8 bytes before the key and 32 of key)
    // and 6 for supported_versions.
    put(76, {0x13, 0x01, 0x00, 0x00, 0x2E});  // cipher suite, no compression, extensions
    put(81, {0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, SH_PUBKEY_LEN});  // key_share
    put(121, {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});  // supported_versions: TLS 1.3
    return t;
}();

void append_random(Bytes& out, std::size_t n) {
    const std::size_t start = out.size();
    // The span is taken after the resize, which may move the storage.
    out.resize(start + n);
    random_fill(std::span(out).subspan(start));
}

// The filler only hides the flight's length, so it needs no strong source.
std::size_t filler_len() {
    // One generator per thread, so no lock is needed.
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(FILLER_MIN, FILLER_MAX)(generator);
}

Sha256Digest client_hello_mac(ByteView record, ByteView secret) {
    // The client's MAC cannot cover itself, so it is computed with the random field zeroed. The
    // record must reach past that field; verify_client_hello checks this first. Working on a copy
    // leaves the caller's bytes as they were.
    Bytes unsigned_record(record.begin(), record.end());
    std::fill_n(unsigned_record.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN, 0);
    return hmac_sha256(secret, unsigned_record);
}

std::uint32_t hidden_timestamp(const ClientRandom& random, const Sha256Digest& mac) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < CLIENT_RANDOM_LEN - SIGNED_RANDOM_LEN; ++i) {
        const std::size_t at = SIGNED_RANDOM_LEN + i;
        // The lowest byte comes first: XOR results 01 02 00 00 give 0x0201 = 513.
        value |= std::uint32_t{static_cast<std::uint8_t>(random[at] ^ mac[at])} << (8 * i);
    }
    return value;
}

SessionId echoed_session_id(ByteView record) {
    SessionId id{};
    // An id of another length, or a record too short to hold one, gives all zeros. The size test
    // must come first because it guards the read of the length byte.
    if (record.size() >= SESSION_ID_OFFSET + SESSION_ID_LEN &&
        record[SESSION_ID_LEN_POS] == SESSION_ID_LEN)
        std::copy_n(record.begin() + SESSION_ID_OFFSET, SESSION_ID_LEN, id.begin());
    return id;
}

asio::awaitable<void> connect_to(asio::ip::tcp::socket& socket, const std::string& host,
                                 const char* port) {
    asio::ip::tcp::resolver resolver(socket.get_executor());
    const auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
}

using Moment = std::chrono::steady_clock::time_point;

// One direction of the masking relay. However it ends, the end is passed on
// as the end of the destination's sending side, and the other direction goes
// on until its own end.
asio::awaitable<void> copy_until_end(ClientStream& from, ClientStream& to, Moment& last_byte) {
    try {
        co_await for_each_chunk(from, [&](std::span<std::uint8_t> chunk) -> asio::awaitable<void> {
            // The time is taken when a chunk arrives, before it is written, so a write that hangs
            // lets the idle limit run out.
            last_byte = std::chrono::steady_clock::now();
            co_await to.write(chunk);
        });
    } catch (const std::system_error&) {
        // A reset, a broken pipe or a server stop ends a direction like an orderly end.
    }
    to.shutdown_send();
}

// Ends once no byte has passed either way for `idle`.
asio::awaitable<void> until_idle(const Moment& last_byte, Seconds idle) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Both copy directions move `last_byte` while the timer sleeps, so each wake-up works out
        // the deadline again. With an idle limit of 60 s and a byte at second 50, the wake-up at
        // 60 sets a new one for 110.
        timer.expires_at(last_byte + to_timer_duration(idle));
        if (timer.expiry() <= std::chrono::steady_clock::now()) co_return;
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> relay_masked(TcpStream& client, TcpStream& site, ByteView initial_data,
                                   const std::string& label, Seconds idle) {
    using namespace asio::experimental::awaitable_operators;
    Moment last_byte = std::chrono::steady_clock::now();
    // These bytes were already taken from the client, so they must reach the site before the
    // copying starts, or the site would see the stream out of order.
    co_await site.write(initial_data);
    // The pair of copies ends when both directions have ended; whichever side of the || finishes
    // first cancels the other. Index 1 means the idle watch won.
    const auto ended = co_await (
        (copy_until_end(client, site, last_byte) && copy_until_end(site, client, last_byte)) ||
        until_idle(last_byte, idle));
    if (ended.index() == 1) engine_log().debug("[{}] masking: idle; closing", label);
}

}  // namespace

ClientHelloCheck verify_client_hello(ByteView data, ByteView secret, std::chrono::sys_seconds now) {
    ClientHelloCheck check;
    if (data.size() < CLIENT_RANDOM_OFFSET + CLIENT_RANDOM_LEN ||
        data[0] != tls13::ContentType::handshake ||
        data[HANDSHAKE_TYPE_POS] != HANDSHAKE_CLIENT_HELLO)
        return check;

    VerifiedClientHello hello;
    std::copy_n(data.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN,
                hello.client_random.begin());
    const Sha256Digest mac = client_hello_mac(data, secret);
    // Only the first 28 bytes can match directly; the last 4 differ by the timestamp, which has
    // meaning only once this comparison has passed.
    if (!constant_time_equal(ByteView(mac).first(SIGNED_RANDOM_LEN),
                             ByteView(hello.client_random).first(SIGNED_RANDOM_LEN)))
        return check;

    hello.timestamp = hidden_timestamp(hello.client_random, mac);
    // Widened to 64 bits so that a client behind gives a negative skew: 100 - 105 is -5, where
    // unsigned 32-bit arithmetic would wrap. A positive value means that the client's clock is
    // ahead.
    check.skew_seconds =
        std::int64_t{hello.timestamp} - std::int64_t{now.time_since_epoch().count()};
    if (std::chrono::abs(std::chrono::seconds{check.skew_seconds}) > TIMESTAMP_TOLERANCE) {
        // The skew is reported without a hello, so the caller can tell a wrong clock from a wrong
        // secret.
        check.verdict = HelloVerdict::clock_skewed;
        return check;
    }

    hello.session_id = echoed_session_id(data);
    check.verdict = HelloVerdict::verified;
    check.hello = hello;
    return check;
}

Bytes build_server_hello(ByteView secret, const ClientRandom& client_random,
                         const SessionId& session_id) {
    Bytes flight(SERVER_HELLO_TEMPLATE.begin(), SERVER_HELLO_TEMPLATE.end());
    std::copy(session_id.begin(), session_id.end(), flight.begin() + SH_SESSID_OFF);
    // The key share is plain random bytes; no private key is kept for it, as nothing here derives
    // TLS keys.
    random_fill(std::span(flight).subspan(SH_PUBKEY_OFF, SH_PUBKEY_LEN));
    flight.insert(flight.end(), CCS_FRAME.begin(), CCS_FRAME.end());
    const std::size_t filler = filler_len();
    // The filler takes the place of the encrypted records that follow a real ServerHello. The
    // whole flight is 127 + 6 + 5 bytes plus the filler.
    append_record_header(flight, tls13::ContentType::application_data, filler);
    append_random(flight, filler);

    Bytes signed_part(client_random.begin(), client_random.end());
    signed_part.insert(signed_part.end(), flight.begin(), flight.end());
    // The MAC covers the client's random and then the whole flight with the server random still
    // zero. It must therefore come after every other byte is set, and be written into the random
    // last; a change to the flight after this point would break the signature.
    const Sha256Digest mac = hmac_sha256(secret, signed_part);
    std::copy(mac.begin(), mac.end(), flight.begin() + SH_RANDOM_OFF);
    return flight;
}

TlsRecordHeader parse_tls_record_header(std::span<const std::uint8_t, tls13::HEADER_SIZE> header) {
    // The length is big-endian in bytes 3 and 4: 01 02 gives 258. The version in bytes 1 and 2 is
    // not looked at.
    return {header[0], static_cast<std::size_t>(header[3] << 8 | header[4])};
}

// Strips the framing in place: payload is packed at the front of `raw`, and its length is
// returned. The members remember the position between calls, so a header or payload may be split
// anywhere. For a header announcing 3 bytes, those 3 bytes and half of the next header, it returns
// 3 and keeps the half header for the next call.
std::size_t FakeTlsStream::take_in(std::span<std::uint8_t> raw) {
    std::size_t payload = 0;
    std::size_t at = 0;
    while (at < raw.size() && !ended()) {
        const std::size_t left = raw.size() - at;
        if (read_left_ > 0) {
            const std::size_t take = std::min(read_left_, left);
            // Source and target may overlap, hence memmove. The target is never ahead of the
            // source, so bytes not yet looked at are not overwritten.
            std::memmove(raw.data() + payload, raw.data() + at, take);
            payload += take;
            read_left_ -= take;
            at += take;
        } else if (skip_left_ > 0) {
            const std::size_t take = std::min(skip_left_, left);
            skip_left_ -= take;
            at += take;
        } else {
            const std::size_t take = std::min(header_.size() - header_got_, left);
            std::copy_n(raw.data() + at, take, header_.data() + header_got_);
            header_got_ += take;
            at += take;
            if (header_got_ == header_.size()) open_record();
        }
    }
    return payload;
}

void FakeTlsStream::open_record() {
    const TlsRecordHeader record = parse_tls_record_header(header_);
    if (record.type == tls13::ContentType::change_cipher_spec) {
        skip_left_ = record.length;
    } else if (record.type == tls13::ContentType::application_data) {
        // TLS allows empty application-data records as padding; they do not
        // end the stream.
        read_left_ = record.length;
    } else {
        // Another record type leaves header_got_ at its full size, so no further header is
        // collected; the reset below is what lets the next record begin.
        return;
    }
    header_got_ = 0;
}

std::size_t FakeTlsStream::raw_stream_ended() const {
    if (read_left_ == 0) throw std::system_error(asio::error::eof);
    return 0;
}

// Reads what is at hand without waiting: nullopt means nothing for now, while 0 means the stream
// has ended. Raw bytes land directly in the caller's buffer, and the room freed by removed headers
// is filled by another round: 100 raw bytes with one 5-byte header leave 95 of payload and room
// for 5 more.
std::optional<std::size_t> FakeTlsStream::read_available(std::span<std::uint8_t> buffer) {
    rethrow_held_failure();
    std::size_t filled = 0;
    while (filled < buffer.size() && !ended()) {
        const std::span<std::uint8_t> room = buffer.subspan(filled);
        std::optional<std::size_t> n;
        try {
            n = raw_.read_available(room);
        } catch (const std::system_error&) {
            if (filled == 0) throw;
            // The payload read before the failure is handed out first.
            held_failure_ = std::current_exception();
            break;
        }
        if (!n) break;
        // The raw stream goes on reporting its end, so payload already read
        // is handed out first.
        if (*n == 0) return filled > 0 ? filled : raw_stream_ended();
        filled += take_in(room.first(*n));
        // Less than there was room for: the raw stream has nothing more at hand.
        if (*n < room.size()) break;
    }
    if (filled == 0 && !ended()) return std::nullopt;
    return filled;
}

void FakeTlsStream::rethrow_held_failure() {
    // The exchange empties the slot before throwing, so a held failure is reported once.
    if (held_failure_) std::rethrow_exception(std::exchange(held_failure_, nullptr));
}

asio::awaitable<std::size_t> FakeTlsStream::read_some(std::span<std::uint8_t> buffer) {
    rethrow_held_failure();
    while (!ended()) {
        const std::size_t n = co_await raw_.read_some(buffer);
        if (n == 0) co_return raw_stream_ended();
        const std::size_t payload = take_in(buffer.first(n));
        // A chunk may hold only headers or skipped bytes. Returning 0 for it would look like the
        // end of the stream, so the loop reads on.
        if (payload > 0) co_return payload;
    }
    co_return 0;
}

asio::awaitable<void> FakeTlsStream::read_exactly(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        const std::size_t n = co_await read_some(buffer);
        // An end before the buffer is full is an error here, though bytes read so far are already
        // in the buffer.
        if (n == 0) throw std::system_error(asio::error::eof);
        buffer = buffer.subspan(n);
    }
}

// Each record's header is written beside its payload, which stays where it is.
asio::awaitable<void> FakeTlsStream::write(ByteView data) {
    constexpr std::size_t RECORDS_PER_WRITE = 32;
    std::array<std::array<std::uint8_t, tls13::HEADER_SIZE>, RECORDS_PER_WRITE> headers;
    std::array<ByteView, 2 * RECORDS_PER_WRITE> parts;
    while (!data.empty()) {
        std::size_t count = 0;
        for (std::size_t record = 0; record < RECORDS_PER_WRITE && !data.empty(); ++record) {
            const ByteView payload = data.first(std::min(data.size(), tls13::MAX_CONTENT));
            headers[record] = record_header(tls13::ContentType::application_data, payload.size());
            // The part is a view into `headers`, so that array must not be reused until
            // write_parts has finished, which the co_await ensures. Data for 40 full records goes
            // out as one write of 32 and one of 8.
            parts[count++] = headers[record];
            parts[count++] = payload;
            data = data.subspan(payload.size());
        }
        co_await raw_.write_parts(std::span(parts).first(count));
    }
}

asio::awaitable<void> proxy_to_masking_domain(TcpStream& client, ByteView initial_data,
                                              const std::string& domain, const std::string& label,
                                              const MaskingRelay& rules) {
    asio::ip::tcp::socket site_socket(co_await asio::this_coro::executor);
    try {
        // The limit covers the name lookup and the connect together. On failure the client's
        // socket is left open for the caller.
        co_await with_timeout(connect_to(site_socket, domain, MASKING_PORT), rules.connect);
    } catch (const std::system_error& error) {
        engine_log().warn("[{}] masking: cannot connect to {}:443: {}", label, domain,
                          describe(error));
        co_return;
    }
    set_sock_opts(site_socket, rules.tuning);
    engine_log().debug("[{}] masking -> {}:443", label, domain);
    ++*rules.masked;

    TcpStream site(site_socket);
    try {
        // The ticket lists both sockets by pointer, so a relay pushed out by newer ones has both
        // shut down and its copies end. Its scope is the try block, which takes the entry off the
        // list before the site's socket is closed.
        const auto ticket = rules.relays->enter(label, {&client.socket(), &site_socket});
        co_await relay_masked(client, site, initial_data, label, rules.idle);
    } catch (const std::exception&) {
        // The site is a stranger's; whatever fails there ends only this relay.
    }
    // A stopping server lets the site's connection drain too, for a moment.
    co_await asio::this_coro::reset_cancellation_state();
    co_await site.close(rules.close);
}

}  // namespace quillmoor
