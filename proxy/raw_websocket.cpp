/*
 * Speaks the client side of WebSocket over TLS, from the connect to the close. connect() opens
 * TLS, sends the upgrade request, checks the answer and builds the socket with the bytes that came
 * after it. Reading goes through read_frame(), which parses in place in `in_`, so a span from
 * recv() lasts until the next read. Writing has two ways that share one writer's turn:
 * append_frame() queues whole frames in `out_` for flush_frames(), while send_frames() writes
 * frames that may arrive in several parts. Queued frames wait while such a frame is open, since
 * bytes put inside it would count as its payload.
 */
#include "raw_websocket.hpp"

#include "config.hpp"
#include "draining.hpp"
#include "logging.hpp"
#include "socket_options.hpp"
#include "text.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillmoor {

namespace {

using asio::ip::tcp;
// Waits made with this hand their error code back as a value instead of throwing, so a waiter
// simply tests its condition again.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// Caps resolving, connecting and the TLS handshake together; a timeout of 30 s gives them 10 s,
// but still 30 s each to the request and the answer.
constexpr Seconds MAX_CONNECT_TIME{10};

// Names that parse_close() adds to the peer's own reason; a code missing here is reported without
// one.
const std::map<int, const char*> WS_CLOSE_REASONS = {
    {1000, "normal"},           {1001, "going_away"}, {1002, "protocol_error"},
    {1003, "unsupported_data"}, {1006, "abnormal"},   {1007, "bad_data"},
    {1008, "policy_violation"}, {1009, "too_big"},    {1010, "missing_extension"},
    {1011, "internal_error"},
};

// The context is set up fully before a stream is made from it, because an SSL object copies its
// context's mode and verify settings when it is created.
asio::ssl::context make_client_tls_context() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths();
    context.set_verify_mode(asio::ssl::verify_peer);
    // Idle connections give their record buffers back to the allocator.
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    TlsSocket::keep_record_secrets(context.native_handle());
    return context;
}

asio::ssl::context& client_tls_context() {
    // Built once, on the first connect, and then shared, so the certificate store is not loaded
    // anew for each connection.
    static asio::ssl::context context = make_client_tls_context();
    return context;
}

// Sends `server_name` and accepts a certificate valid for it or, when
// fronting, for the Host domain as well.
// A name OpenSSL refuses to take would otherwise go unchecked, so it ends the connect.
void expect_names(RawWebSocket::Stream& stream, const std::string& server_name,
                  const std::optional<std::string>& also_valid_for) {
    SSL* ssl = stream.native_handle();
    // A wildcard has to stand for a whole label: "*.example.com" can match, "f*.example.com"
    // cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 ||
        SSL_set1_host(ssl, server_name.c_str()) != 1)
        throw std::invalid_argument("TLS cannot check the name " + server_name);
    // Adds to the list that SSL_set1_host() has just begun. The order matters, as SSL_set1_host()
    // replaces whatever names were there.
    if (also_valid_for && SSL_add1_host(ssl, also_valid_for->c_str()) != 1)
        throw std::invalid_argument("TLS cannot check the name " + *also_valid_for);
}

asio::awaitable<void> open_tls(RawWebSocket::Stream& stream, const std::string& host) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto endpoints = co_await resolver.async_resolve(host, "443", asio::use_awaitable);
    // Tries the resolved endpoints one after another until one accepts.
    co_await asio::async_connect(stream.socket(), endpoints, asio::use_awaitable);
    co_await stream.handshake();
}

std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string base64(ByteView data) {
    // Four characters for every three bytes begun: 16 bytes give 24 characters and 20 give 28.
    // EVP_EncodeBlock() also writes a closing zero, which falls on the string's own terminator.
    std::string encoded(4 * ((data.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data.data(),
                    static_cast<int>(data.size()));
    return encoded;
}

// A peer that drops the connection without a TLS close_notify counts as an ordinary end.
bool is_end_of_stream(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

asio::awaitable<void> write_all(RawWebSocket::Stream& stream, std::string_view text) {
    const auto ec = co_await stream.write(
        ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (ec) throw std::system_error(ec);
}

// Reads until the response head is complete; what came after it stays in `read_ahead`.
asio::awaitable<void> read_response(RawWebSocket::Stream& stream, Bytes& read_ahead,
                                    UpgradeResponse& response) {
    // take() runs before each read and removes the lines it has used, so the buffer holds just an
    // unfinished line or, at the end, what follows the head.
    while (!response.take(read_ahead)) {
        const std::size_t had = read_ahead.size();
        read_ahead.resize(had + 4096);
        asio::error_code ec;
        const std::size_t got = co_await stream.read_some(std::span(read_ahead).subspan(had), ec);
        // Cut back to what arrived before the error is looked at, so bytes that come together with
        // the end of the stream still count.
        read_ahead.resize(had + got);
        if (is_end_of_stream(ec)) {
            // A head cut short is handed on as it is; check_upgrade() then judges the lines that
            // did arrive.
            response.end(read_ahead);
            co_return;
        }
        if (ec) throw std::system_error(ec);
    }
}

// Whether any comma-separated element of `value` is `token`, letter case aside.
bool has_token(std::string_view value, std::string_view token) {
    // In "keep-alive, Upgrade" the first element ends at 10 and the second runs from 11 to the end
    // at 19. `token` must be given in lower case.
    for (std::size_t start = 0; start <= value.size();) {
        // The cap to the size matters for the last element: with npos, `end + 1` would wrap to 0
        // and the loop would start over.
        const std::size_t end = std::min(value.find(',', start), value.size());
        if (lower_ascii(strip(value.substr(start, end - start))) == token) return true;
        start = end + 1;
    }
    return false;
}

// A missing header reads like an empty one. `name` has to be in lower case, as refusal() stores
// the names that way.
std::string header_of(const WsHandshakeError& answer, const std::string& name) {
    const auto found = answer.headers.find(name);
    return found == answer.headers.end() ? std::string() : found->second;
}

// RFC 6455 4.1: a client fails the connection unless the 101 names the
// upgrade and proves it read our key.
std::optional<std::string> upgrade_fault(const WsHandshakeError& answer, std::string_view key) {
    if (lower_ascii(header_of(answer, "upgrade")) != "websocket")
        return "its Upgrade is not websocket";
    if (!has_token(header_of(answer, "connection"), "upgrade"))
        return "its Connection does not name the upgrade";
    // Compared letter for letter, unlike the two above, because case carries meaning in base64.
    if (header_of(answer, "sec-websocket-accept") != websocket_accept(key))
        return "its Sec-WebSocket-Accept does not prove our key";
    return std::nullopt;
}

}  // namespace

// Returns 0 for a line without a numeric second word: "HTTP/1.1 101 Switching" gives 101,
// "HTTP/1.1 10x" and "HTTP/1.1" give 0.
int status_code_of(const std::string& status_line) {
    const auto start = status_line.find_first_of(" \t");
    if (start == std::string::npos) return 0;
    const auto first = status_line.find_first_not_of(" \t", start);
    if (first == std::string::npos) return 0;
    const std::string word =
        status_line.substr(first, status_line.find_first_of(" \t", first) - first);
    int code = 0;
    // from_chars() does not accept a leading plus, so it is skipped here.
    const char* begin = word.data() + (word.starts_with('+') ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, word.data() + word.size(), code);
    // The whole word has to be used up, otherwise "10x" would pass as 10.
    return error == std::errc() && end == word.data() + word.size() ? code : 0;
}

// Drawn anew for each connection, so that the accept value proves an answer to this very request.
std::string websocket_key() {
    std::array<std::uint8_t, 16> raw{};
    random_fill(raw);
    return base64(raw);
}

// `host` fills the Host header alone; the machine connected to and the TLS server name may be
// others.
std::string upgrade_request(const std::string& path, const std::string& host,
                            const std::string& key) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
}

std::string websocket_accept(std::string_view key) {
    // Fixed by RFC 6455; client and server have to append the same text to the key.
    static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::string proven = std::string(key) + std::string(GUID);
    std::array<std::uint8_t, 20> digest{};
    EVP_Digest(proven.data(), proven.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
    return base64(digest);
}

// Takes complete lines from the front of `received` and returns whether the head is done. An
// unfinished line stays there for the next call, and so does everything after the blank line.
bool UpgradeResponse::take(Bytes& received) {
    std::size_t used = 0;
    while (!complete_) {
        const std::size_t room = MAX_SIZE - size_;
        // The search sees no more than the size still allowed, so the limit holds for many short
        // lines as well as for one endless line.
        const auto window =
            ByteView(received).subspan(used, std::min(received.size() - used, room));
        const auto line_end = std::find(window.begin(), window.end(), '\n');
        if (line_end == window.end()) {
            // A window that fills the room without a line end can never become a valid line; a
            // smaller one just needs more bytes.
            if (window.size() == room) throw std::length_error("upgrade response over 16 KiB");
            break;
        }
        const std::size_t length = static_cast<std::size_t>(line_end - window.begin()) + 1;
        add_line(as_text(window.first(length)));
        used += length;
    }
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(used));
    return complete_;
}

void UpgradeResponse::end(Bytes& received) {
    // The stream has ended, so the last line counts even without its line end.
    if (!received.empty()) add_line(as_text(received));
    received.clear();
    complete_ = true;
}

void UpgradeResponse::add_line(std::string_view line) {
    size_ += line.size();
    // A blank line ends the head. If it comes first, there are no lines and refusal() reports an
    // empty response.
    if (line == "\r\n" || line == "\n")
        complete_ = true;
    else
        lines_.emplace_back(strip(line));
}

void UpgradeResponse::check_upgrade(std::string_view key) const {
    // The answer is parsed into the error type even when it is a good one, since that holds the
    // code and headers to check; it is thrown just on failure.
    WsHandshakeError answer = refusal(lines_);
    if (answer.status_code != 101) throw answer;
    if (const auto fault = upgrade_fault(answer, key)) {
        engine_log().debug("WS upgrade refused: {}", *fault);
        // An answer that fails here still carries status code 101, so the status alone does not
        // tell callers why it was refused.
        throw answer;
    }
}

// Judges a frame by its first two bytes, before its length is read. `in_message` says that an
// earlier data frame had no final bit. For example 0x82 0x05, a whole binary frame of 5 bytes,
// passes outside a message and fails inside one.
std::optional<std::string> frame_fault(std::uint8_t first, std::uint8_t second, bool in_message) {
    const bool fin = first & 0x80;
    const std::uint8_t opcode = first & 0x0F;
    // These bits belong to extensions, and upgrade_request() offers none.
    if (first & 0x70) return "frame sets reserved bits";
    if (second & 0x80) return "masked frame from the server";
    switch (opcode) {
        case RawWebSocket::OP_CONTINUATION:
            if (!in_message) return "continuation frame without a message";
            return std::nullopt;
        case RawWebSocket::OP_TEXT:
        case RawWebSocket::OP_BINARY:
            if (in_message) return "new message inside a fragmented one";
            return std::nullopt;
        case RawWebSocket::OP_CLOSE:
        case RawWebSocket::OP_PING:
        case RawWebSocket::OP_PONG:
            if (!fin) return "fragmented control frame";
            // The length markers 126 and 127 are over 125 too, so a control frame with an extended
            // length is refused here.
            if ((second & 0x7F) > 125) return "control frame over 125 bytes";
            return std::nullopt;
        default:
            return "unknown opcode " + std::to_string(opcode);
    }
}

WsHandshakeError refusal(const std::vector<std::string>& lines) {
    if (lines.empty()) return WsHandshakeError(0, "empty response");
    std::map<std::string, std::string> headers;
    // Starts after the status line. A line without a colon is skipped, and of two headers with the
    // same name the later one wins.
    for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
        const std::string_view text = *line;
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        headers[lower_ascii(strip(text.substr(0, colon)))] = strip(text.substr(colon + 1));
    }
    std::optional<std::string> location;
    if (auto it = headers.find("location"); it != headers.end()) location = it->second;
    return WsHandshakeError(status_code_of(lines.front()), lines.front(), std::move(headers),
                            std::move(location));
}

namespace {

// Masking keys drawn from the strong random source in bulk, not one call per frame.
std::array<std::uint8_t, 4> next_mask_key() {
    thread_local std::array<std::uint8_t, 256> pool{};
    // Starts at the end of the pool, so the first call on each thread fills it. One fill of 256
    // bytes serves 64 keys and ends exactly at the edge.
    thread_local std::size_t used = pool.size();
    if (used == pool.size()) {
        random_fill(pool);
        used = 0;
    }
    std::array<std::uint8_t, 4> key{};
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), 4, key.begin());
    used += 4;
    return key;
}

// Most significant byte first: 0x01 0x2C gives 300. `bytes` may be at most 8, or the first ones
// are shifted out.
std::uint64_t read_be(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
    return value;
}

const asio::error_code WEBSOCKET_CLOSED = asio::error::not_connected;

}  // namespace

// The base class is initialised first, so the message reads `status_line` before the member takes
// it over by move.
WsHandshakeError::WsHandshakeError(int status_code, std::string status_line,
                                   std::map<std::string, std::string> headers,
                                   std::optional<std::string> location)
    : EngineError("HTTP " + std::to_string(status_code) + ": " + status_line),
      status_code(status_code),
      status_line(std::move(status_line)),
      headers(std::move(headers)),
      location(std::move(location)) {}

bool WsHandshakeError::is_redirect() const {
    return status_code == 301 || status_code == 302 || status_code == 303 || status_code == 307 ||
           status_code == 308;
}

CloseInfo parse_close(ByteView payload) {
    // The status code takes two bytes, so a shorter payload yields neither code nor reason.
    if (payload.size() < 2) return {};
    // 0x03 0xE8 gives 1000, and a reason "bye" becomes "bye (normal)".
    const int code = payload[0] << 8 | payload[1];
    std::string reason(payload.begin() + 2, payload.end());
    if (auto it = WS_CLOSE_REASONS.find(code); it != WS_CLOSE_REASONS.end())
        reason += std::string(" (") + it->second + ")";
    return {code, reason};
}

// `phase` is the position of data[0] within its frame's payload, so a payload can be masked in
// pieces. `out` needs room for all of `data` and may be the same memory.
void xor_mask(ByteView data, std::span<std::uint8_t> out, const std::array<std::uint8_t, 4>& key,
              std::size_t phase) {
    std::uint8_t key8[8];
    // The key is turned to start at the phase: with phase 5 the eight bytes are key[1], key[2],
    // key[3], key[0] and the same again.
    for (std::size_t i = 0; i < 8; ++i) key8[i] = key[(phase + i) % 4];
    std::uint64_t wide_key = 0;
    std::memcpy(&wide_key, key8, 8);
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t word = 0;
        // Copied through memcpy because the data may start at any address. Byte order plays no
        // part, as data and key are loaded alike.
        std::memcpy(&word, data.data() + i, 8);
        word ^= wide_key;
        std::memcpy(out.data() + i, &word, 8);
    }
    // `i` is a multiple of 8 here, so the rest starts at key8[0]: of 19 bytes, two words cover 16
    // and this loop the last 3.
    for (; i < data.size(); ++i) out[i] = data[i] ^ key8[i % 8];
}

asio::awaitable<std::unique_ptr<RawWebSocket>> RawWebSocket::connect(
    std::string host, std::string domain, Seconds timeout, std::string path,
    std::optional<std::string> sni, SocketTuning tuning) {
    Stream stream(co_await asio::this_coro::executor, client_tls_context().native_handle());
    // Has to precede the handshake, which sends the server name and checks the certificate. With
    // `sni`, that name is sent and `domain` is accepted as well.
    expect_names(stream, sni ? *sni : domain, sni ? std::optional(domain) : std::nullopt);
    co_await with_timeout(open_tls(stream, host), std::min(timeout, MAX_CONNECT_TIME));
    set_sock_opts(stream.socket(), tuning);

    const std::string key = websocket_key();
    const std::string request = upgrade_request(path, domain, key);
    // Each stage gets the timeout afresh: with 5 s, connecting, writing and reading may take up to
    // 15 s together.
    co_await with_timeout(write_all(stream, request), timeout);

    Bytes read_ahead;
    UpgradeResponse response;
    co_await with_timeout(read_response(stream, read_ahead, response), timeout);
    // A refusal leaves as WsHandshakeError, and the stream closes with this coroutine's frame.
    response.check_upgrade(key);
    // Frames the server sent right behind its answer are already in `read_ahead` and would be lost
    // if they were not passed on.
    co_return std::make_unique<RawWebSocket>(std::move(stream), std::move(read_ahead));
}

// Bytes up to in_len_ are received data, and those before in_pos_ are used up. The bytes read
// ahead are unread frame data from the start.
RawWebSocket::RawWebSocket(Stream stream, Bytes read_ahead)
    : stream_(std::move(stream)),
      in_(read_ahead.begin(), read_ahead.end()),
      written_(stream_.socket().get_executor()) {
    in_len_ = in_.size();
}

void RawWebSocket::check_open() const {
    if (closed_) throw std::system_error(WEBSOCKET_CLOSED, "WebSocket closed");
}

asio::awaitable<void> RawWebSocket::send(ByteView data) {
    check_open();
    // A new header now would land in the payload of the frame that send_frames() has begun.
    if (open_left_ > 0) throw std::logic_error("a frame is unfinished");
    // Masks into a copy in `out_`, so the caller's bytes stay as they are, unlike the large parts
    // of send_frames().
    append_frame(OP_BINARY, data);
    co_await flush_frames();
}

namespace {

// Two fixed bytes, up to eight of length and four of masking key.
constexpr std::size_t MAX_FRAME_HEADER = 14;
// Payloads this long or longer are written from where they are; shorter ones
// are copied beside their headers, which keeps the list of ranges short.
constexpr std::size_t IN_PLACE_MIN = 1024;

// The header of a masked frame of `length` payload bytes; returns its size.
std::size_t write_frame_header(std::uint8_t opcode, std::uint64_t length,
                               const std::array<std::uint8_t, 4>& key, std::uint8_t* out) {
    // The high bit marks the frame as final: messages are sent unfragmented. The high bit set in
    // the next byte announces the masking key.
    out[0] = static_cast<std::uint8_t>(0x80 | opcode);
    std::size_t size = 2;
    if (length <= 125) {
        out[1] = static_cast<std::uint8_t>(0x80 | length);
    } else if (length <= 0xFFFF) {
        out[1] = 0x80 | 126;
        size += 2;
    } else {
        out[1] = 0x80 | 127;
        size += 8;
    }
    // Writes the extended length, most significant byte first; for short frames the loop does not
    // run. A length of 300 gives 0xFE, 0x01, 0x2C and, with the key, a header of 8 bytes.
    for (std::size_t i = 2; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(length >> (8 * (size - 1 - i)));
    std::copy(key.begin(), key.end(), out + size);
    return size + key.size();
}

}  // namespace

// The byte ranges of one write of send_frames(): runs of `staged`, which holds
// headers, queued frames and small payloads, between the payloads written
// from where they are. `staged` never grows past the room reserved for it.
class FrameGather {
public:
    static constexpr std::size_t CAPACITY = 2 * (FLIGHT_BUFFER_SIZE / IN_PLACE_MIN) + 3;

    explicit FrameGather(Bytes& staged) : staged(staged) {}

    // A part adds at most two ranges, the run before it and its payload, and ranges() may add a
    // last run; hence three free places.
    bool has_room() const { return count_ + 3 <= CAPACITY; }
    void add_in_place(ByteView payload) {
        // The staged bytes so far go before this payload on the wire, so their run is closed
        // first.
        end_run();
        ranges_[count_++] = payload;
    }
    std::span<const ByteView> ranges() {
        end_run();
        return std::span(ranges_).first(count_);
    }

    Bytes& staged;
    std::uint64_t queued_bytes = 0;  // of `out_`, moved into `staged`

private:
    void end_run() {
        // The ranges point into the storage of `staged`, which therefore must not reallocate until
        // the write is over. A header of 8 bytes, a payload in place and 16 more staged bytes give
        // the runs 0 to 8 and 8 to 24.
        if (staged.size() > run_start_) ranges_[count_++] = ByteView(staged).subspan(run_start_);
        run_start_ = staged.size();
    }

    std::array<ByteView, CAPACITY> ranges_{};
    std::size_t count_ = 0;
    std::size_t run_start_ = 0;
};

// Plays the parts through on a copy of open_left_, so a bad list throws before anything is masked
// or sent. An opening of 100 with 60 bytes leaves 40; then 40 more bytes may follow, but no new
// opening and no 41.
void RawWebSocket::check_parts(std::span<const FramePart> parts) const {
    std::uint64_t left = open_left_;
    for (const FramePart& part : parts) {
        if (part.opens > 0 && left > 0) throw std::logic_error("a frame is unfinished");
        if (part.opens > 0) left = part.opens;
        if (part.bytes.size() > left) throw std::logic_error("a part runs past its frame");
        left -= part.bytes.size();
    }
}

// Frames queued while a frame was unfinished go out once it is done.
void RawWebSocket::stage_queued(FrameGather& gather) {
    // Called just between frames. The bytes are counted apart so that written_total_ grows once
    // they are written, which is what flush_frames() waits for.
    gather.staged.insert(gather.staged.end(), out_.begin(), out_.end());
    gather.queued_bytes += out_.size();
    out_.clear();
}

void RawWebSocket::stage_part(const FramePart& part, FrameGather& gather) {
    Bytes& staged = gather.staged;
    if (part.opens > 0) {
        // Frames queued earlier go ahead of the new one, as this is the last moment before it
        // opens.
        if (!out_.empty()) stage_queued(gather);
        open_key_ = next_mask_key();
        open_sent_ = 0;
        open_left_ = part.opens;
        const std::size_t at = staged.size();
        staged.resize(at + MAX_FRAME_HEADER);
        // Makes room for the longest header, then cuts back to the bytes used.
        staged.resize(at + write_frame_header(OP_BINARY, part.opens, open_key_, &staged[at]));
    }
    const std::span<std::uint8_t> bytes = part.bytes;
    if (bytes.size() >= IN_PLACE_MIN) {
        // Overwrites the caller's buffer with the masked bytes, which must stay in place until the
        // write ends.
        xor_mask(bytes, bytes, open_key_, open_sent_);
        gather.add_in_place(bytes);
    } else {
        const std::size_t at = staged.size();
        staged.resize(at + bytes.size());
        xor_mask(bytes, std::span(staged).subspan(at), open_key_, open_sent_);
    }
    // Keeps the mask in step across parts: after a first part of 1001 bytes the next one starts
    // with key[1].
    open_sent_ += bytes.size();
    open_left_ -= bytes.size();
    if (open_left_ == 0 && !out_.empty()) stage_queued(gather);
}

// The memory behind `parts` has to stay valid until this completes. The frame opened last may stay
// unfinished, for a later call to continue.
asio::awaitable<void> RawWebSocket::send_frames(std::span<const FramePart> parts) {
    check_parts(parts);
    while (writing_) co_await written_.async_wait(as_tuple_awaitable);
    // The reading task may have met the peer's close meanwhile.
    check_open();
    if (write_error_) throw std::system_error(write_error_);
    // Nothing suspends between the last test of writing_ and this line, so no other coroutine of
    // the loop can have taken the turn.
    WriterTurn turn(writing_, write_error_, written_);
    Bytes staged = take_buffer();
    asio::error_code ec;
    while (!parts.empty() && !ec) {
        // Counted anew for each write, as other tasks may have queued frames during the last one.
        // It covers all that staging can add, so `staged` does not move under its ranges.
        std::size_t room = out_.size();
        for (const FramePart& part : parts)
            room += MAX_FRAME_HEADER + (part.bytes.size() < IN_PLACE_MIN ? part.bytes.size() : 0);
        staged.clear();
        staged.reserve(room);
        FrameGather gather(staged);
        for (; !parts.empty() && gather.has_room(); parts = parts.subspan(1))
            stage_part(parts.front(), gather);
        ec = co_await stream_.write(gather.ranges());
        if (!ec) written_total_ += gather.queued_bytes;
    }
    give_back(staged);
    // Sends what was queued during the writes above, unless the last frame is still open.
    if (!ec) ec = co_await write_queued();
    turn.finish(ec);
    if (ec) throw std::system_error(ec);
}

// Queues a whole masked frame without writing it; flush_frames() or the current writer sends it.
void RawWebSocket::append_frame(std::uint8_t opcode, ByteView payload) {
    const auto key = next_mask_key();
    if (out_.capacity() == 0) out_ = take_buffer();
    const std::size_t start = out_.size();
    out_.resize(start + MAX_FRAME_HEADER + payload.size());
    const std::size_t header_len = write_frame_header(opcode, payload.size(), key, &out_[start]);
    // Drops the unused header room: 10 payload bytes first take 24 and end up with 16, as their
    // header needs 6.
    out_.resize(start + header_len + payload.size());
    xor_mask(payload, std::span(out_).subspan(start + header_len), key);
    // Grows by queued frames alone, like written_total_, so comparing the two tells whether a
    // given frame has gone out.
    queued_total_ += header_len + payload.size();
}

// Needs the writer's turn. It repeats until nothing is queued, because other tasks may append
// during each write.
asio::awaitable<asio::error_code> RawWebSocket::write_queued() {
    asio::error_code ec;
    while (!out_.empty() && open_left_ == 0 && !ec) {
        // Swapped so that frames appended during the write go to the other buffer and do not move
        // the bytes being written.
        writing_buf_.swap(out_);
        ec = co_await stream_.write(writing_buf_);
        if (!ec) written_total_ += writing_buf_.size();
        writing_buf_.clear();
        // Told after each round, so that tasks whose frames are out need not wait for later ones.
        written_.notify_all();
    }
    give_back(writing_buf_);
    if (out_.empty()) give_back(out_);
    co_return ec;
}

asio::awaitable<void> RawWebSocket::flush_frames() {
    // The mark to wait for. If 100 bytes are written and our frame raises the total to 150, frames
    // queued later do not prolong the wait.
    const std::uint64_t mine = queued_total_;
    // Another task is writing and takes our frames along; wait for them.
    while (writing_ && written_total_ < mine && !write_error_)
        co_await written_.async_wait(as_tuple_awaitable);
    // Tested before the error: frames that did go out count as sent even if a later write failed.
    if (written_total_ >= mine) co_return;
    if (write_error_) throw std::system_error(write_error_);
    // Behind an unfinished frame they wait for send_frames() to finish it.
    if (open_left_ > 0) co_return;
    WriterTurn turn(writing_, write_error_, written_);
    turn.finish(co_await write_queued());
    if (written_total_ < mine) throw std::system_error(write_error_);
}

asio::awaitable<void> RawWebSocket::answer(std::uint8_t opcode, ByteView payload) {
    try {
        // Goes past send(), whose check would throw once recv() has set closed_ and so block the
        // reply to a close.
        append_frame(opcode, payload);
        co_await flush_frames();
    } catch (const std::system_error&) {
        // The relay learns of a broken connection from its own next operation.
    }
}

// Reads what the stream has into `into`; the end of the stream in the middle of
// a frame, or a reset there, reads as an incomplete read.
asio::awaitable<std::size_t> RawWebSocket::read_into(std::span<std::uint8_t> into) {
    asio::error_code ec;
    const std::size_t n = co_await stream_.read_some(into, ec);
    // Unread bytes mean that a frame has begun. This matters for a reset, which between frames is
    // thrown as it is; an end of the stream gives the same error either way.
    const bool mid_frame = in_len_ > in_pos_;
    if (is_end_of_stream(ec) || (ec == asio::error::connection_reset && mid_frame))
        throw std::system_error(asio::error::eof, "incomplete read");
    if (ec) throw std::system_error(ec);
    co_return n;
}

// Makes at least `wanted` unread bytes available, counted from in_pos_. It may read more, and it
// may reallocate `in_`, so positions are kept as indexes.
asio::awaitable<void> RawWebSocket::fill(std::size_t wanted) {
    while (in_len_ - in_pos_ < wanted) {
        // Grows when the wanted bytes do not fit or when little free space is left, which would
        // mean many small reads.
        if (in_.size() < in_pos_ + wanted || in_.size() - in_len_ < FLIGHT_BUFFER_SIZE / 4)
            in_.resize(std::max(in_pos_ + wanted, in_len_ + FLIGHT_BUFFER_SIZE));
        in_len_ += co_await read_into(std::span(in_).subspan(in_len_));
    }
}

asio::awaitable<void> RawWebSocket::wait_readable() {
    // Unread bytes may already hold a frame, and the socket need not become readable again for it.
    if (closed_ || in_pos_ < in_len_) co_return;
    // An idle connection holds no read buffer while it waits, and earlier spans from recv() end
    // here.
    give_back(in_);
    in_pos_ = in_len_ = 0;
    const asio::error_code ec = co_await stream_.wait_readable();
    if (ec) throw std::system_error(ec);
}

asio::awaitable<RawWebSocket::Frame> RawWebSocket::read_frame() {
    // Either branch puts the next frame at index 0, which the fixed positions below rely on.
    if (in_pos_ == in_len_) {
        in_pos_ = in_len_ = 0;
        if (in_.capacity() == 0) in_ = take_buffer_of(FLIGHT_BUFFER_SIZE);
    } else {
        // What the last frame left behind moves to the front before the next one is read.
        std::copy(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_),
                  in_.begin() + static_cast<std::ptrdiff_t>(in_len_), in_.begin());
        in_len_ -= in_pos_;
        in_pos_ = 0;
    }

    co_await fill(2);
    if (const auto fault = frame_fault(in_[0], in_[1], in_message_)) throw WsProtocolError(*fault);
    const std::uint8_t opcode = in_[0] & 0x0F;
    const bool fin = in_[0] & 0x80;
    const std::uint8_t length7 = in_[1] & 0x7F;
    // The markers 126 and 127 announce 2 or 8 length bytes, so a header has 2, 4 or 10 bytes.
    const int length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    const std::size_t header = 2 + static_cast<std::size_t>(length_bytes);
    co_await fill(header);
    const std::uint64_t length = length_bytes ? read_be(&in_[2], length_bytes) : length7;
    // Checked before the payload is read, so an excessive announced length cannot make the buffer
    // grow.
    if (length > MAX_FRAME_LEN)
        throw WsProtocolError("frame of " + std::to_string(length) + " bytes is over the limit");
    co_await fill(header + length);
    // Marks the frame as used, yet its bytes stay put until the next read, which is how recv() can
    // return them.
    in_pos_ = header + length;
    // Control frames, which have this bit set, may come between the pieces of a message and leave
    // its state alone.
    if (!(opcode & 0x08)) in_message_ = !fin;
    co_return Frame{opcode, fin, header, length};
}

// Returns the next non-empty data payload, or nothing once the peer has closed. Pings, pongs and
// empty frames are handled on the way and are not reported.
asio::awaitable<std::optional<std::span<std::uint8_t>>> RawWebSocket::recv() {
    while (!closed_) {
        const Frame frame = co_await read_frame();
        const auto payload = std::span(in_).subspan(frame.offset, frame.length);
        switch (frame.opcode) {
            case OP_CLOSE: {
                // Set before the reply suspends, so that new sends are refused meanwhile and
                // close() does not send a second close frame.
                closed_ = true;
                const CloseInfo info = parse_close(payload);
                engine_log().debug("WS OP_CLOSE from upstream: code={} reason='{}'",
                                   info.code ? std::to_string(*info.code) : "None", info.reason);
                // Echoes the peer's status code without its reason; an empty close gets an empty
                // reply.
                co_await answer(OP_CLOSE,
                                ByteView(payload).first(std::min<std::size_t>(2, payload.size())));
                co_return std::nullopt;
            }
            case OP_PING:
                co_await answer(OP_PONG, payload);
                break;
            case OP_PONG:
                break;
            default:
                // A data frame, whole message or piece of one: downstream needs
                // only the bytes in order, not where messages end.
                if (!payload.empty()) co_return payload;
                break;
        }
    }
    co_return std::nullopt;
}

asio::awaitable<void> RawWebSocket::close(Seconds limit) {
    // A close frame from the gateway was answered when it came; the connection
    // under it is still ours to end.
    // After a frame left unfinished no close frame can be told apart from its
    // payload: the connection just ends.
    if (!std::exchange(closed_, true) && open_left_ == 0) {
        try {
            co_await with_timeout(answer(OP_CLOSE, {}), limit);
        } catch (const std::system_error&) {
            // A peer that stopped reading gets no close frame.
        }
    }
    if (!stream_.socket().is_open()) co_return;
    try {
        // The order runs from the inner layer outwards: close frame, TLS, then TCP. `limit`
        // applies to each step anew, not to the whole.
        co_await with_timeout(stream_.close_notify(), limit);
    } catch (const std::system_error&) {
        // Nor a close_notify.
    }
    co_await close_gracefully(stream_.socket(), limit);
}

}  // namespace quillmoor
