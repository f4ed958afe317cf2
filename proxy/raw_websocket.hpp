// The TLS WebSocket client that carries every route to Telegram but direct
// TCP: one upgrade request, masked binary frames out, every data frame's
// payload in, in order, whether or not it is a piece of a fragmented message.
#pragma once

#include "async_condition.hpp"
#include "buffers.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "errors.hpp"
#include "socket_options.hpp"
#include "timeout.hpp"
#include "tls_socket.hpp"
#include "ws_frame_part.hpp"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace quillmoor {

// The gateway refused the upgrade.
class WsHandshakeError : public EngineError {
public:
    WsHandshakeError(int status_code, std::string status_line,
                     std::map<std::string, std::string> headers = {},
                     std::optional<std::string> location = std::nullopt);

    bool is_redirect() const;
    const char* kind() const noexcept override { return "gateway refused"; }

    int status_code;
    std::string status_line;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::optional<std::string> location;
};

// The peer broke the framing rules in a way we refuse to follow.
class WsProtocolError : public EngineError {
public:
    using EngineError::EngineError;
    const char* kind() const noexcept override { return "protocol error"; }
};

struct CloseInfo {
    std::optional<int> code;
    std::string reason;
};
// Code and reason of a close frame's payload, with the code's name appended.
CloseInfo parse_close(ByteView payload);

// The reading of the gateway's answer to the upgrade: the status code of its
// status line (0 when it names none), and the refusal that its lines (status
// line first, each stripped) describe.
int status_code_of(const std::string& status_line);
WsHandshakeError refusal(const std::vector<std::string>& lines);

// A fresh Sec-WebSocket-Key: 16 random bytes in base64 (RFC 6455 4.1).
std::string websocket_key();
// The opening handshake for `path` with Host `host`, asking for the "binary"
// subprotocol; the gateways and every probe of them send exactly these bytes.
std::string upgrade_request(const std::string& path, const std::string& host,
                            const std::string& key);

// The Sec-WebSocket-Accept value that proves a server read `key` (RFC 6455 4.2.2).
std::string websocket_accept(std::string_view key);

// The gateway's answer to the upgrade request, taken in as it arrives: the
// lines of its head, each stripped, up to the empty line that ends it.
class UpgradeResponse {
public:
    // Status line and headers together, line ends included. A real answer
    // needs a fraction of this; a peer that sends more holds no more memory.
    static constexpr std::size_t MAX_SIZE = 16 * 1024;

    // Moves the complete lines at the front of `received` into the head, up to
    // its end; true once the head is complete. Throws std::length_error when
    // the head outgrows MAX_SIZE.
    bool take(Bytes& received);
    // The stream ended: what it left of a line is the head's last line.
    void end(Bytes& received);
    // Throws the refusal unless the head accepts the upgrade asked for with `key`.
    void check_upgrade(std::string_view key) const;

    const std::vector<std::string>& lines() const { return lines_; }
    std::size_t size() const { return size_; }
    bool complete() const { return complete_; }

private:
    void add_line(std::string_view line);

    std::vector<std::string> lines_;
    std::size_t size_ = 0;
    bool complete_ = false;
};

// Why a frame that starts with the bytes `first` and `second` breaks RFC
// 6455's rules for frames from a server, given whether a fragmented message
// is in progress; nothing when it does not.
std::optional<std::string> frame_fault(std::uint8_t first, std::uint8_t second, bool in_message);

// XORs `data` into `out` (same length, or the same bytes) with the 4-byte key
// repeated, `data` starting at position `phase` of the frame's payload.
void xor_mask(ByteView data, std::span<std::uint8_t> out, const std::array<std::uint8_t, 4>& key,
              std::size_t phase = 0);

class FrameGather;

class RawWebSocket {
public:
    static constexpr std::uint8_t OP_CONTINUATION = 0, OP_TEXT = 1, OP_BINARY = 2, OP_CLOSE = 8,
                                  OP_PING = 9, OP_PONG = 10;
    // Nothing we relay comes near this; a bigger announced frame is an attack or a fault.
    static constexpr std::uint64_t MAX_FRAME_LEN = 16 * 1024 * 1024;

    using Stream = TlsSocket;

    // Connects to `host`:443, upgrades with Host `domain`, and verifies the
    // certificate against the system's roots: for the name sent (`sni`, or
    // `domain` when absent), or, when fronting with `sni`, for either name.
    // `timeout` bounds the connect, the request and the whole response head.
    // A 101 that does not prove the key, or does not name the upgrade, is a
    // refusal like any other status.
    static asio::awaitable<std::unique_ptr<RawWebSocket>> connect(
        std::string host, std::string domain, Seconds timeout = Seconds(10),
        std::string path = "/apiws", std::optional<std::string> sni = std::nullopt,
        SocketTuning tuning = {});

    RawWebSocket(Stream stream, Bytes read_ahead);
    RawWebSocket(const RawWebSocket&) = delete;
    RawWebSocket& operator=(const RawWebSocket&) = delete;

    // One frame holding `data`; not while a frame of send_frames() is unfinished.
    asio::awaitable<void> send(ByteView data);
    // Frames begun and carried on by `parts` (see FramePart), written as one
    // unbroken run: long parts masked in place and written from where they
    // are, short ones masked into a copy beside the frame headers. A frame may
    // stay unfinished across calls; pongs and the close frame wait until it is
    // done, and go out after it.
    // Throws std::logic_error for a part that opens a frame while one is
    // unfinished or carries on past the frame's end.
    asio::awaitable<void> send_frames(std::span<const FramePart> parts);
    // The next data frame's payload (never empty), valid (and the caller's to
    // change in place) until the next call; nothing once the peer closed the
    // WebSocket. Throws system_error(eof) when the stream ends, and
    // WsProtocolError for a frame that breaks the rules.
    asio::awaitable<std::optional<std::span<std::uint8_t>>> recv();
    // Completes once recv() may have something to work on. Waiting here rather
    // than in recv() holds neither a buffer nor recv()'s call chain while the
    // connection is idle. Throws system_error when the wait fails.
    asio::awaitable<void> wait_readable();
    // Sends a close frame, waiting at most `limit` for it to leave, and closes
    // the connection; sends none while a frame of send_frames() is unfinished,
    // or after a write failed. Never fails; a second call does nothing.
    asio::awaitable<void> close(Seconds limit);

    bool is_closed() const { return closed_; }
    // The gateway (or a NAT in between, say after the machine slept) ended or
    // reset the connection while nobody was reading it.
    bool peer_gone() { return quillmoor::peer_gone(stream_.socket()); }

private:
    struct Frame {
        std::uint8_t opcode;
        bool fin;
        std::size_t offset;  // payload position in in_
        std::size_t length;
    };

    void append_frame(std::uint8_t opcode, ByteView payload);
    asio::awaitable<void> flush_frames();
    // Writes `out_` while there is some and no frame is unfinished; the caller is the writer.
    asio::awaitable<asio::error_code> write_queued();
    // Checks that `parts` follow on from the unfinished frame, if any.
    void check_parts(std::span<const FramePart> parts) const;
    void stage_part(const FramePart& part, FrameGather& gather);
    void stage_queued(FrameGather& gather);
    asio::awaitable<void> answer(std::uint8_t opcode, ByteView payload);
    asio::awaitable<Frame> read_frame();
    asio::awaitable<std::size_t> read_into(std::span<std::uint8_t> into);
    asio::awaitable<void> fill(std::size_t wanted);
    void check_open() const;

    Stream stream_;
    bool closed_ = false;
    bool in_message_ = false;  // a fragmented message has begun and not ended

    // Received bytes; frames are unmasked in place. Given back while nothing
    // is buffered, as are the write buffers while nothing is being written.
    Bytes in_;
    std::size_t in_len_ = 0;  // how much of in_ holds received bytes
    std::size_t in_pos_ = 0;  // start of what has not been handed out

    // Frames from every task go through one writer at a time, so they never
    // interleave on the wire. Frames other than send_frames()' queue in `out_`.
    Bytes out_;
    Bytes writing_buf_;
    bool writing_ = false;
    std::uint64_t queued_total_ = 0;
    std::uint64_t written_total_ = 0;
    asio::error_code write_error_;
    AsyncCondition written_;

    // The frame send_frames() has begun: its key, and how much of its payload
    // has gone and is still due.
    std::array<std::uint8_t, 4> open_key_{};
    std::uint64_t open_sent_ = 0;
    std::uint64_t open_left_ = 0;
};

}  // namespace quillmoor
