/*
 * Takes a new client connection up to the point where its init is known, or settles the matter and
 * returns nothing. read_client_init is the way in: it may consume a PROXY line, then reads one
 * byte and picks a path by that byte and by whether a masking domain is set. The byte is gone from
 * the socket by then, so the chosen path has to account for it. Each read gets the full time limit
 * anew, so the whole intake can last several limits.
 */
#include "intake.hpp"

#include "fake_tls.hpp"
#include "logging.hpp"
#include "text.hpp"
#include "timeout.hpp"
#include "utf8.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <span>
#include <system_error>
#include <vector>

namespace quillmoor {

namespace {

constexpr std::size_t PROXY_LINE_MAX = 64 * 1024;
constexpr std::size_t SHOWN_HEADER_CHARS = 60;
constexpr std::string_view PROXY_PREFIX = "PROXY ";

// False when the stream ends first; a timeout propagates.
asio::awaitable<bool> read_in_time(ClientStream& from, std::span<std::uint8_t> into,
                                   Seconds limit) {
    // Only the end of the stream becomes false; a reset connection or another socket error is
    // thrown on to the caller.
    try {
        co_await with_timeout(from.read_exactly(into), limit);
    } catch (const std::system_error& error) {
        if (error.code() != asio::error::eof) throw;
        co_return false;
    }
    co_return true;
}

// The pieces are views into the text and must not outlive it. A run of blanks counts as one
// separator, and blanks at either end give no empty piece.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (auto start = text.find_first_not_of(ASCII_BLANKS); start != std::string_view::npos;
         start = text.find_first_not_of(ASCII_BLANKS, start)) {
        // After the last piece find_first_of gives npos, which min cuts down to the text's size;
        // the next search from there ends the loop.
        const auto end = std::min(text.find_first_of(ASCII_BLANKS, start), text.size());
        pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

// Whatever a client sends as its header line is logged as ASCII text.
std::string as_ascii(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        // The test is per byte, so a two-byte UTF-8 letter turns into two replacement characters.
        // Without the cast, such bytes would be negative where char is signed and pass as below
        // 0x80.
        if (static_cast<unsigned char>(c) < 0x80)
            text += c;
        else
            text += REPLACEMENT_CHARACTER_UTF8;
    }
    return text;
}

// In quotes and with control characters escaped, so that junk in place of a
// header still logs as one readable line.
std::string in_quotes(std::string_view text) {
    // Double quotes serve only text that has a single quote and no double one, such as it's. With
    // both kinds present the single quote is used and escaped inside.
    const char quote =
        text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos
            ? '"'
            : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += {'\\', c};
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += {'\\', c == '\t' ? 't' : c == '\n' ? 'n' : 'r'};
        } else if (byte < 0x20 || byte == 0x7F) {
            out += {'\\', 'x', "0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 0xF]};
        } else {
            out += c;
        }
    }
    return out + quote;
}

// A PROXY line names the client's own address, which then labels the session.
std::string label_after_proxy_header(std::string_view line, std::string label) {
    const std::string_view stripped = strip(line);
    const std::string text = as_ascii(stripped);
    if (!text.starts_with(PROXY_PREFIX)) {
        engine_log().debug("[{}] expected PROXY header, got: {}", label,
                           in_quotes(as_ascii(stripped.substr(0, SHOWN_HEADER_CHARS))));
        return label;
    }
    // PROXY TCP4 A B 5000 443 has six pieces, and pieces 2 and 4 make the label A:5000. A shorter
    // line such as PROXY UNKNOWN keeps the old label, and the session goes on.
    const auto pieces = split_at_white_space(text);
    if (pieces.size() >= 6) label = std::string(pieces[2]) + ":" + std::string(pieces[4]);
    engine_log().debug("[{}] PROXY protocol: {}", label, text);
    return label;
}

asio::awaitable<std::optional<ClientInit>> read_plain_init(TcpStream& raw, std::uint8_t first,
                                                           std::string label, Seconds limit) {
    ClientInit client{.init = {first}, .fake_tls = nullptr, .label = std::move(label)};
    // The first byte is already in place, so the read fills only the other 63 of the 64.
    const bool complete = co_await read_in_time(raw, std::span(client.init).subspan(1), limit);
    if (!complete) {
        engine_log().debug("[{}] client disconnected before handshake", client.label);
        co_return std::nullopt;
    }
    co_return std::move(client);
}

asio::awaitable<void> redirect(TcpStream& raw, std::uint8_t first, const std::string& label,
                               std::string_view masking) {
    engine_log().debug("[{}] non-TLS byte 0x{:02X} -> HTTP redirect", label, first);
    const std::string response =
        "HTTP/1.1 301 Moved Permanently\r\n"
        "Location: https://" +
        std::string(masking) +
        "/\r\n"
        "Content-Length: 0\r\n"
        "Connection: close\r\n"
        "\r\n";
    co_await raw.write(as_bytes(response));
}

// The label's address without its port: one client, whichever connection it uses.
std::string_view address_of(std::string_view label) {
    // Cuts at the last colon, so an IPv6 address keeps its own. A label without a colon comes back
    // whole, since npos as a length means up to the end.
    return label.substr(0, label.rfind(':'));
}

void warn_of_clock_skew(const std::string& label, const ClientHelloCheck& check,
                        const IntakeRules& rules) {
    if (rules.skew_warnings && rules.skew_warnings->should_warn(address_of(label), rules.now))
        engine_log().warn(clock_skew_warning(label, check.skew_seconds));
}

// The ClientHello's record type byte has been read already.
asio::awaitable<std::optional<ClientInit>> admit_fake_tls(TcpStream& raw, ByteView secret,
                                                          std::string label,
                                                          const IntakeRules& rules) {
    const Seconds limit = rules.read_timeout;
    Bytes hello(tls13::HEADER_SIZE);
    // The check below needs the record as the client sent it, so the consumed type byte is put
    // back in front.
    hello[0] = tls13::ContentType::handshake;
    const bool has_header = co_await read_in_time(raw, std::span(hello).subspan(1), limit);
    if (!has_header) {
        engine_log().debug("[{}] incomplete TLS record header", label);
        co_return std::nullopt;
    }
    const std::size_t length =
        parse_tls_record_header(std::span(hello).first<tls13::HEADER_SIZE>()).length;
    hello.resize(tls13::HEADER_SIZE + length);
    const bool has_body =
        co_await read_in_time(raw, std::span(hello).subspan(tls13::HEADER_SIZE), limit);
    if (!has_body) {
        engine_log().debug("[{}] incomplete TLS record body", label);
        co_return std::nullopt;
    }

    const ClientHelloCheck check = verify_client_hello(hello, secret);
    // The order of the && matters: check.hello is read only once the verdict is verified, and a
    // hello that failed never reaches the replay guard.
    const bool replayed = check.verdict == HelloVerdict::verified && rules.replays &&
                          rules.replays->seen_before(check.hello->client_random);
    if (check.verdict != HelloVerdict::verified || replayed) {
        if (check.verdict == HelloVerdict::clock_skewed) warn_of_clock_skew(label, check, rules);
        if (replayed)
            engine_log().debug("[{}] Fake TLS ClientHello replayed -> masking", label);
        else
            engine_log().debug("[{}] Fake TLS verify failed (size={} rec={}) -> masking", label,
                               hello.size(), length);
        // The hello has already been taken off the socket, so it is handed over along with raw.
        co_await proxy_to_masking_domain(raw, hello, rules.masking, label, rules.masking_relay);
        co_return std::nullopt;
    }
    const VerifiedClientHello& verified = *check.hello;
    engine_log().debug("[{}] Fake TLS handshake ok (ts={})", label, verified.timestamp);
    // The answer has to go out before the init is awaited, as a TLS client holds its data back
    // until the ServerHello arrives.
    co_await raw.write(build_server_hello(secret, verified.client_random, verified.session_id));

    // From here on the client's bytes come wrapped in TLS records, hence the read through the new
    // stream. That stream is built on raw, which must therefore outlive the returned ClientInit.
    ClientInit client{.fake_tls = std::make_unique<FakeTlsStream>(raw), .label = std::move(label)};
    const bool complete = co_await read_in_time(*client.fake_tls, client.init, limit);
    if (!complete) {
        engine_log().debug("[{}] incomplete obfs2 init inside TLS", client.label);
        co_return std::nullopt;
    }
    co_return std::move(client);
}

}  // namespace

asio::awaitable<std::optional<ClientInit>> read_client_init(TcpStream& raw, ByteView secret,
                                                            std::string label,
                                                            const IntakeRules& rules) {
    if (rules.proxy_protocol) {
        const std::string line =
            co_await with_timeout(raw.read_line(PROXY_LINE_MAX), rules.read_timeout);
        if (line.empty()) {
            engine_log().debug("[{}] disconnected during PROXY header", label);
            co_return std::nullopt;
        }
        label = label_after_proxy_header(line, std::move(label));
    }

    std::uint8_t first = 0;
    const bool complete = co_await read_in_time(raw, std::span(&first, 1), rules.read_timeout);
    if (!complete) {
        engine_log().debug("[{}] client disconnected before handshake", label);
        co_return std::nullopt;
    }
    // Without a masking domain even a first byte equal to the handshake type is plain init data,
    // so this test comes before the next one.
    if (rules.masking.empty())
        co_return co_await read_plain_init(raw, first, std::move(label), rules.read_timeout);
    if (first == tls13::ContentType::handshake)
        co_return co_await admit_fake_tls(raw, secret, std::move(label), rules);
    co_await redirect(raw, first, label, rules.masking);
    co_return std::nullopt;
}

}  // namespace quillmoor
