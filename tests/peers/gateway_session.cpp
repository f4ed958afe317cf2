/*
 * Plays the gateway's end of one connection: TLS handshake, upgrade request, then the answer and
 * session script that the settings choose for its host names. Once upgraded, a loop reads one
 * frame at a time, records it, echoes data messages and lets the script act on the number received
 * so far. Bytes move from the TLS stream into one input buffer, from which frames are cut. Most
 * endings arrive as exceptions from a read or write, and run() turns them into the recorded end
 * reason.
 */
#include "gateway_session.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "upgrade_request.hpp"
#include "websocket_frames.hpp"

namespace quillmoor::peers {

namespace {

using asio::awaitable;
using asio::use_awaitable;

// Checked against the announced size, before the payload is collected in memory.
constexpr std::uint64_t max_client_frame = 32 * 1024 * 1024;
constexpr std::uint64_t oversize_announced = 17 * 1024 * 1024;
constexpr std::size_t oversize_sent = 1024;
constexpr std::size_t broken_frame_payload = 256;
constexpr std::size_t oversize_ping_payload = 126;
// The accept key for a key the client did not send (RFC 6455's example).
constexpr std::string_view other_key = "dGhlIHNhbXBsZSBub25jZQ==";

// A protocol break that ends the session once it has been recorded as a violation.
struct SessionAbort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The payload is already unmasked; the header keeps what the client sent, mask included.
struct Frame {
    FrameHeader header;
    Bytes payload;
    std::size_t read_number;  // the read of the stream that completed it
};

// A data message of the relay must carry exactly one whole transport packet.
std::optional<std::string> framing_violation(Transport transport, ByteView plain) {
    const std::string size = std::to_string(plain.size());
    if (plain.empty()) return "empty data message";
    const auto header = read_packet_header(transport, plain);
    if (!header) return "message of " + size + " bytes holds only part of a packet header";
    // A length of 0 is reported on its own, whatever bytes follow the header.
    if (header->payload_size == 0)
        return "message of " + size + " bytes starts with a packet of length 0";
    const std::string packet = std::to_string(header->packet_size());
    // If the header describes a 40-byte packet, a message of 30 bytes is reported here as a part,
    // and one of 80 below as more than one packet.
    if (plain.size() < header->packet_size())
        return "message of " + size + " bytes holds part of a " + packet + "-byte packet";
    if (plain.size() > header->packet_size())
        return "message of " + size + " bytes holds more than one packet (the first has " + packet +
               " bytes)";
    return std::nullopt;
}

// Holds the state of one connection while its coroutines run. They keep pointers to this object
// across their waits, so it must stay in place until run() has finished.
class Session {
public:
    Session(TlsStream stream, SessionSettings settings)
        : stream_(std::move(stream)), settings_(std::move(settings)) {}

    awaitable<void> run() {
        try {
            co_await stream_.async_handshake(asio::ssl::stream_base::server, use_awaitable);
            const std::string server_name = record_server_name();
            co_await read_request();
            // Chosen only now because it depends on the Host header as well as the TLS name. The
            // local copy also keeps the script alive, which the reply coroutines hold only by
            // reference.
            const Behaviour behaviour =
                settings_.behaviour_for(request_.header("host"), server_name);
            co_await std::visit(
                [&](const auto& answer) { return reply(answer, behaviour.session); },
                behaviour.answer);
        } catch (const SessionAbort& abort) {
            end_reason_ = abort.what();
        } catch (const std::system_error& error) {
            // A client that disconnects ends a pending read with this exception, so it is an
            // ordinary way out and not just a failure. The text replaces any reason set earlier.
            end_reason_ = error.code().message();
        }
        // Both fields change in one update, so a test that waits for the end also finds its
        // reason.
        record([&](GatewayConnection& c) {
            c.ended = true;
            c.end_reason = end_reason_;
        });
    }

private:
    void record(const std::function<void(GatewayConnection&)>& change) {
        settings_.log.update(settings_.index, change);
    }

    void violate(const std::string& violation) {
        record([&](GatewayConnection& c) { c.violations.push_back(violation); });
    }

    // For breaks after which the stream makes no sense. The text lands both among the violations
    // and, through run(), in the end reason; violate() alone lets the session go on.
    [[noreturn]] void abort(const std::string& violation) {
        violate(violation);
        throw SessionAbort(violation);
    }

    std::string record_server_name() {
        // Known only after the handshake. The pointer is null when the client sent no name, and a
        // std::string must not be built from null.
        const char* sent = SSL_get_servername(stream_.native_handle(), TLSEXT_NAMETYPE_host_name);
        const std::string name = sent ? sent : "";
        record([&](GatewayConnection& c) { c.server_name = name; });
        return name;
    }

    awaitable<void> read_request() {
        std::string head;
        // The read may go past the blank line, and `end` counts only up to and including it. Of
        // 300 bytes with `end` at 280, the last 20 already belong to frames and must go to in_, or
        // the first frame would lose its start. A head that outgrows the limit ends the session
        // with an error.
        const std::size_t end = co_await asio::async_read_until(
            stream_, asio::dynamic_buffer(head, max_request_head_size), "\r\n\r\n", use_awaitable);
        in_.assign(head.begin() + static_cast<std::ptrdiff_t>(end), head.end());
        request_ = parse_request(std::string_view(head).substr(0, end));
        record([&](GatewayConnection& c) {
            c.request_line = request_.line;
            c.path = request_.path;
            c.host = request_.header("host");
            c.headers = request_.headers;
            // Faults in the request are only recorded; the chosen answer is still sent.
            for (std::string& violation : request_violations(request_))
                c.violations.push_back(std::move(violation));
        });
    }

    awaitable<void> reply(const Accept&, const SessionScript& script) {
        // Set before the 101 goes out, so a client that has read the answer finds the flag in the
        // log.
        record([](GatewayConnection& c) { c.upgraded = true; });
        co_await write(switching_protocols(request_));
        co_await serve(script);
    }

    awaitable<void> reply(const Redirect& redirect, const SessionScript&) {
        co_await write(refusal("302 Found", "Location: " + redirect.location + "\r\n"));
        co_await finish();
    }

    awaitable<void> reply(const Forbidden&, const SessionScript&) {
        co_await write(refusal("403 Forbidden", ""));
        co_await finish();
    }

    // Reading on without answering is what notices the client leaving, which then ends the
    // session.
    awaitable<void> reply(const Stall&, const SessionScript&) { co_await drain_until_closed(); }

    awaitable<void> reply(const Refuse&, const SessionScript&) {
        // Closes the TCP socket below TLS, so the client gets neither an HTTP answer nor a TLS
        // close.
        stream_.lowest_layer().close();
        end_reason_ = "refused";
        co_return;
    }

    awaitable<void> reply(const Trickle& trickle, const SessionScript&) {
        co_await write("HTTP/1.1 101 Switching Protocols\r\n");
        // Has no exit of its own: it goes on until a write fails because the client has gone.
        for (std::size_t line = 1;; ++line) {
            co_await pause(trickle.interval);
            co_await write("X-Trickle-" + std::to_string(line) + ": more to come\r\n");
        }
    }

    awaitable<void> reply(const WrongAccept&, const SessionScript& script) {
        record([](GatewayConnection& c) { c.upgraded = true; });
        co_await write(switching_protocols(request_, websocket_accept(other_key)));
        co_await serve(script);
    }

    // Sets the echo mode before the first data message can arrive. A count of 0 or 1 pieces is
    // raised to 2, since a first and a last frame are the least a fragmented message needs.
    awaitable<void> serve(const SessionScript& script) {
        echoes_ = !std::holds_alternative<Discard>(script);
        if (const auto* fragment = std::get_if<Fragment>(&script))
            echo_pieces_ = std::max<std::size_t>(fragment->pieces, 2);
        if (const auto* ping = std::get_if<PingFirst>(&script))
            co_await send_frame(Opcode::ping, ping->payload);
        // Does not come back, so the exchange below is not reached for this script.
        if (std::holds_alternative<StopReading>(script)) co_await go_silent();
        if (const auto* hangup = std::get_if<Hangup>(&script)) {
            using namespace asio::experimental::awaitable_operators;
            // Whichever finishes first without an error cancels the other. Index 1 means the pause
            // ran out, so the gateway hangs up; index 0 means the exchange had already ended the
            // session.
            const auto first = co_await (exchange(script) || pause(hangup->after));
            if (first.index() == 1) co_await hang_up();
            co_return;
        }
        co_await exchange(script);
    }

    // Frames in and answers out until the client closes or the script ends the session.
    awaitable<void> exchange(const SessionScript& script) {
        for (;;) {
            Frame frame = co_await read_frame();
            switch (frame.header.opcode) {
                case Opcode::binary: {
                    // The message is counted and echoed before the script acts. A step set to 2
                    // therefore acts after the second echo, and one set to 0 right after the relay
                    // init, which is not counted. Control frames do not reach the script, so they
                    // cannot trigger a step twice.
                    co_await on_data(std::move(frame.payload), frame.read_number);
                    const bool ended = co_await follow(script);
                    if (ended) co_return;
                    break;
                }
                case Opcode::ping:
                    co_await send_frame(Opcode::pong, frame.payload);
                    break;
                case Opcode::pong:
                    record([&](GatewayConnection& c) { c.pongs.push_back(frame.payload); });
                    break;
                case Opcode::close:
                    record([&](GatewayConnection& c) { c.client_close = frame.payload; });
                    // When the script has sent its close already, this frame is the client's
                    // answer to it and needs no further one.
                    if (!close_sent_) co_await send_frame(Opcode::close, frame.payload);
                    end_reason_ = "closed by client";
                    co_return;
                default:
                    // Text and continuation frames end up here; they are recorded and skipped, and
                    // the session goes on.
                    violate("unexpected frame with opcode " +
                            std::to_string(static_cast<int>(frame.header.opcode)));
            }
        }
    }

    // The script's type selects the overload of act. True tells exchange to stop, false to read
    // the next frame.
    awaitable<bool> follow(const SessionScript& script) {
        return std::visit([this](const auto& step) { return act(step); }, script);
    }

    awaitable<bool> act(const Echo&) { co_return false; }
    awaitable<bool> act(const StopReading&) { co_return false; }
    awaitable<bool> act(const PingFirst&) { co_return false; }
    awaitable<bool> act(const Discard&) { co_return false; }

    awaitable<bool> act(const Fragment&) { co_return false; }
    awaitable<bool> act(const Hangup&) { co_return false; }

    awaitable<bool> act(const Flood& step) {
        // Acts after the first data message only. All packets are written before the next frame is
        // read, so a client that does not take them in holds up the whole session.
        if (messages_ != 1) co_return false;
        const Bytes payload(step.payload_size, 0x5A);
        for (std::size_t i = 0; i < step.packets && !close_sent_; ++i)
            co_await send_frame(Opcode::binary, sealed_packet(payload));
        co_return false;
    }

    awaitable<bool> act(const MaskedFrame& step) {
        // A gateway's frames must go unmasked under RFC 6455, so this one tests how the client
        // takes the breach. The packet inside is well formed.
        if (messages_ == step.messages)
            co_await send_frame(Opcode::binary, sealed_packet(random_bytes(32)), random_mask());
        co_return false;
    }

    awaitable<bool> act(const OversizePing& step) {
        if (messages_ == step.messages)
            co_await send_frame(Opcode::ping, Bytes(oversize_ping_payload, 'p'));
        co_return false;
    }

    awaitable<bool> act(const GoSilent& step) {
        if (messages_ == step.messages) co_await go_silent();
        co_return false;
    }

    awaitable<bool> act(const ResetAfter& step) {
        // Compared for equality, since the count passes each value once.
        if (messages_ != step.messages) co_return false;
        reset("reset");
        co_return true;
    }

    awaitable<bool> act(const CloseAfter& step) {
        if (!close_sent_ && messages_ == step.messages) {
            co_await send_frame(Opcode::close, close_payload(step.code));
            // From here on data messages are still recorded but no longer echoed. The result stays
            // false so that exchange can read the client's own close frame.
            close_sent_ = true;
        }
        co_return false;
    }

    awaitable<bool> act(const BreakMidFrame& step) {
        if (messages_ != step.messages) co_return false;
        // A payload of 256 bytes needs a 4-byte header, 260 in all. The first 130 thus hold the
        // whole header and 126 bytes of payload, and the client is left waiting for the rest.
        const Bytes frame = encode_frame(Opcode::binary, random_bytes(broken_frame_payload));
        co_await write(ByteView(frame).first(frame.size() / 2));
        // The reset drops whatever is still unsent; give loopback a moment to carry the half frame
        // out.
        co_await pause(std::chrono::milliseconds(50));
        reset("broke off mid-frame");
        co_return true;
    }

    awaitable<bool> act(const OversizeFrame& step) {
        if (messages_ != step.messages) co_return false;
        // The header promises 17 MiB but only 1024 bytes follow, so a client can refuse it by the
        // announced length alone. The drain then waits for it to leave.
        const Bytes frame =
            concat(encode_frame_header(Opcode::binary, oversize_announced, std::nullopt),
                   random_bytes(oversize_sent));
        co_await write(frame);
        co_await drain_until_closed();
        co_return true;
    }

    awaitable<void> on_data(Bytes payload, std::size_t read_number) {
        // The first binary message must be the relay init. It sets up the ciphers and is neither
        // counted nor echoed.
        if (!relay_) {
            accept_relay_init(payload);
            co_return;
        }
        // Comes before any early return, so every data message passes through the forward stream
        // once and in order, even when nothing is echoed.
        Bytes plain = relay_->streams.forward.apply(payload);
        const auto violation = framing_violation(*transport_of(relay_->tag), plain);
        record([&](GatewayConnection& c) {
            ++c.message_count;
            c.message_reads.push_back(read_number);
            c.upstream_bytes += plain.size();
            // A message with a violation is kept out of the packets but is still counted and
            // echoed.
            if (violation)
                c.violations.push_back(*violation);
            else if (settings_.keep_packets)
                c.packets.push_back(plain);
        });
        ++messages_;
        if (!echoes_ || close_sent_) co_return;
        const Bytes reply = relay_->streams.backward.apply(plain);
        co_await echo(reply);
    }

    awaitable<void> echo(ByteView message) {
        if (echo_pieces_ == 1) {
            co_await send_frame(Opcode::binary, message);
            co_return;
        }
        // The last piece takes the remainder: 10 bytes in 3 pieces go out as 3, 3 and 4. With
        // fewer bytes than pieces, all but the last are empty.
        const std::size_t piece = message.size() / echo_pieces_;
        for (std::size_t i = 0; i < echo_pieces_; ++i) {
            const bool last = i + 1 == echo_pieces_;
            const ByteView part = message.subspan(i * piece, last ? std::dynamic_extent : piece);
            Bytes frame = encode_frame(i == 0 ? Opcode::binary : Opcode::continuation, part);
            if (!last) frame = without_fin(std::move(frame));
            co_await write(frame);
            // Control frames may come between the fragments of a message, and the client has to
            // answer this one without losing the parts it holds.
            if (i == 0) co_await send_frame(Opcode::ping, to_bytes("between fragments"));
        }
    }

    // A transport packet around `payload`, encrypted as the gateway's answers are.
    Bytes sealed_packet(ByteView payload) {
        Bytes packet = frame_packet(*transport_of(relay_->tag), payload);
        // Shares the backward stream with the echoes, so a sealed packet has to be sent before the
        // next one or the next echo is made.
        relay_->streams.backward.apply_in_place(packet);
        return packet;
    }

    void accept_relay_init(const Bytes& payload) {
        if (payload.size() != init_size)
            abort("first data message holds " + std::to_string(payload.size()) +
                  " bytes, not the 64-byte relay init");
        relay_ = decode_relay_init(payload);
        // on_data and sealed_packet dereference transport_of(tag) unchecked; they rely on this
        // line having turned away an unknown tag.
        if (!relay_) abort("relay init carries no known protocol tag");
        record([&](GatewayConnection& c) {
            c.init = RelayInitSeen{payload, relay_->tag, relay_->dc_index};
        });
    }

    // Takes one frame off the front of in_ and reads from the stream only while the frame is
    // incomplete. Frames that arrived together are thus returned without a new read and carry the
    // same read number.
    awaitable<Frame> read_frame() {
        auto header = parse_frame_header(in_);
        while (!header) {
            co_await read_more();
            header = parse_frame_header(in_);
        }
        // Has to come before the payload is awaited, so that an excessive length ends the session
        // instead of filling memory.
        check_client_frame(*header);
        // The header size includes the mask. A 6-byte header with 100 bytes of payload makes 106;
        // if in_ holds 120, the last 14 stay for the next frame.
        const std::size_t frame_size = header->header_size + header->payload_size;
        while (in_.size() < frame_size) co_await read_more();
        Bytes payload(in_.begin() + static_cast<std::ptrdiff_t>(header->header_size),
                      in_.begin() + static_cast<std::ptrdiff_t>(frame_size));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(frame_size));
        if (header->mask) apply_mask(payload, *header->mask);
        co_return Frame{*header, std::move(payload), reads_};
    }

    void check_client_frame(const FrameHeader& header) {
        if (header.payload_size > max_client_frame)
            abort("client frame announces " + std::to_string(header.payload_size) + " bytes");
        // These three are recorded without ending the session, because the frame's bounds are
        // still known and reading can go on.
        if (!header.mask) violate("client frame is not masked");
        if (!header.fin) violate("client frame is fragmented");
        if (header.reserved_bits != 0) violate("client frame sets reserved bits");
    }

    awaitable<void> read_more() {
        const std::size_t count =
            co_await stream_.async_read_some(asio::buffer(chunk_), use_awaitable);
        // Bytes that came along with the request head are not counted, so a frame complete in them
        // has read number 0.
        ++reads_;
        in_.insert(in_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(count));
    }

    awaitable<void> drain_until_closed() {
        // Leaves only by the exception of a failed or ended read, so code after a call to it does
        // not run.
        for (;;) co_await stream_.async_read_some(asio::buffer(chunk_), use_awaitable);
    }

    awaitable<void> pause(std::chrono::milliseconds duration) {
        asio::steady_timer timer(stream_.get_executor(), duration);
        co_await timer.async_wait(use_awaitable);
    }

    // Neither reads nor writes again; stop() ends the wait.
    awaitable<void> go_silent() {
        asio::steady_timer never(stream_.get_executor(), asio::steady_timer::time_point::max());
        co_await never.async_wait(use_awaitable);
    }

    void reset(const char* reason) {
        // Has to be set before the close: with a linger time of zero, closing sends RST instead of
        // FIN.
        stream_.lowest_layer().set_option(asio::socket_base::linger(true, 0));
        stream_.lowest_layer().close();
        end_reason_ = reason;
    }

    // FIN, then reading on below TLS until the client closes too, so that no
    // unread byte turns the close into a reset.
    awaitable<void> hang_up() {
        // Works on the TCP socket itself, so no TLS close is sent and what is read here is
        // discarded undecrypted.
        auto& socket = stream_.next_layer();
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
        // Errors come back as values here, so the client's close ends the loop without an
        // exception and the reason set below stands.
        for (asio::error_code error; !error;) {
            std::tie(error, std::ignore) = co_await socket.async_read_some(
                asio::buffer(chunk_), asio::experimental::as_tuple(use_awaitable));
        }
        end_reason_ = "hung up";
    }

    // After a refusal the client only needs to see the end of the stream.
    awaitable<void> finish() {
        // The FIN follows the answer without a TLS close. The drain ends with the client's
        // disconnect, whose error text becomes the end reason.
        stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
        co_await drain_until_closed();
    }

    // Takes a reference, so the text must live until the write is done. Callers await the call in
    // the same expression, which keeps a temporary string alive that long.
    awaitable<void> write(const std::string& text) {
        co_await asio::async_write(stream_, asio::buffer(text), use_awaitable);
    }

    awaitable<void> write(ByteView bytes) {
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                   use_awaitable);
    }

    awaitable<void> send_frame(Opcode opcode, ByteView payload,
                               std::optional<FrameMask> mask = std::nullopt) {
        co_await write(encode_frame(opcode, payload, mask));
    }

    TlsStream stream_;
    SessionSettings settings_;
    UpgradeRequest request_;
    // One read at a time may use this buffer. hang_up() can share it because the cancelled
    // exchange has finished by then.
    Bytes chunk_ = Bytes(64 * 1024);
    // Decrypted bytes not yet consumed. Frames are removed whole, so it always begins at the start
    // of a frame.
    Bytes in_;
    std::size_t reads_ = 0;
    // forward decrypts what the relay sends, backward encrypts the echo.
    std::optional<DecodedInit> relay_;
    // The scripts compare their step with this count; it covers data messages after the init,
    // faulty ones included.
    std::size_t messages_ = 0;
    bool echoes_ = true;
    std::size_t echo_pieces_ = 1;
    // Set when a script sends its close frame, not when the client's close is answered, as the
    // session ends there anyway.
    bool close_sent_ = false;
    std::string end_reason_ = "served";
};

}  // namespace

awaitable<void> serve_gateway_connection(TlsStream stream, SessionSettings settings) {
    // Lives in this coroutine's frame, which lasts until run() completes, so the session's address
    // does not change while it waits.
    Session session(std::move(stream), std::move(settings));
    co_await session.run();
}

}  // namespace quillmoor::peers
