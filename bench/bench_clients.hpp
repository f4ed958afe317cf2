// The benchmark's clients on Asio: a Telegram client reaching the proxy, and
// the proxy's own upstream leg played straight against the test gateway.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "bench_common.hpp"
#include "fake_tls_records.hpp"
#include "obfuscated_init.hpp"

namespace quillmoor::bench {

using asio::awaitable;
using asio::ip::tcp;

// What Telegram clients use with a "dd" secret.
inline constexpr peers::Transport transport = peers::Transport::padded_intermediate;

tcp::endpoint endpoint_of(const std::string& address, std::uint16_t port);

// Carries one packet out and gets its echo back.
class Exchanger {
public:
    virtual ~Exchanger() = default;
    virtual awaitable<void> send_packet(ByteView payload) = 0;
    virtual awaitable<peers::Packet> recv_packet() = 0;
};

// A Telegram client's obfuscated stream to the proxy: the init made with the
// secret, then padded-intermediate packets. Subclasses carry the stream's
// bytes: as they are over TCP, or inside fake-TLS records.
class ObfuscatedClient : public Exchanger {
public:
    explicit ObfuscatedClient(const asio::any_io_executor& executor) : socket_(executor) {}

    // Connects and writes the init, together with `first_payload` framed as a
    // packet when there is one, as a client's first write does.
    awaitable<void> open(const tcp::endpoint& proxy, std::int16_t dc, ByteView first_payload = {});

    awaitable<void> send_packet(ByteView payload) override;
    awaitable<peers::Packet> recv_packet() override;

    // Bulk traffic: `plain` is encrypted in place and written; reads are decrypted in
    // place and may return 0 when all that came was framing.
    awaitable<void> write_plain(std::span<std::uint8_t> plain);
    awaitable<std::size_t> read_plain(std::span<std::uint8_t> into);
    // Until the socket has something to read.
    awaitable<void> wait_readable();

    // What went over the socket from the init on, framing included.
    std::uint64_t wire_bytes_written() const { return wire_written_; }
    std::uint64_t wire_bytes_read() const { return wire_read_; }

protected:
    tcp::socket& socket() { return socket_; }

private:
    // What comes between connecting and the init.
    virtual awaitable<void> greet() { co_return; }
    // The ranges to write for `stream`, valid until the next call.
    virtual std::vector<asio::const_buffer> frame(ByteView stream) = 0;
    // Takes the framing out of `wire`, just read, in place; returns how many
    // bytes of the stream that left at its front.
    virtual std::size_t unframe(std::span<std::uint8_t> wire) = 0;

    awaitable<void> write_stream(ByteView stream);
    // The stream's bytes in `wire`, just read, decrypted in place at its front.
    std::span<std::uint8_t> take_stream(std::span<std::uint8_t> wire);

    tcp::socket socket_;
    std::optional<peers::InitStreams> streams_;
    Bytes plain_in_;
    std::uint64_t wire_written_ = 0;
    std::uint64_t wire_read_ = 0;
};

// The client with a "dd" secret: the obfuscated stream straight over TCP.
class ProxyClient final : public ObfuscatedClient {
public:
    using ObfuscatedClient::ObfuscatedClient;

private:
    std::vector<asio::const_buffer> frame(ByteView stream) override {
        return {asio::buffer(stream.data(), stream.size())};
    }
    std::size_t unframe(std::span<std::uint8_t> wire) override { return wire.size(); }
};

// The client with an "ee" secret: a ClientHello for `domain` signed with the
// secret, the proxy's answer checked, then the obfuscated stream inside
// application-data records.
class FakeTlsProxyClient final : public ObfuscatedClient {
public:
    FakeTlsProxyClient(const asio::any_io_executor& executor, std::string domain)
        : ObfuscatedClient(executor), domain_(std::move(domain)) {}

private:
    awaitable<void> greet() override;
    // Each record's header beside its payload, so that the bench's own copying
    // does not slow the upload it measures.
    std::vector<asio::const_buffer> frame(ByteView stream) override;
    std::size_t unframe(std::span<std::uint8_t> wire) override;

    std::string domain_;
    bool change_cipher_spec_sent_ = false;
    const Bytes change_cipher_spec_ = peers::change_cipher_spec_record();
    std::vector<std::array<std::uint8_t, peers::record_header_size>> headers_;
    // The record being read: its header while incomplete, then what is left of its payload.
    std::array<std::uint8_t, peers::record_header_size> header_{};
    std::size_t header_have_ = 0;
    std::size_t payload_left_ = 0;
    bool payload_is_data_ = false;
};

// What the proxy does towards Telegram, done by the bench itself: TLS, the
// WebSocket upgrade, the relay init, then one masked frame per packet.
class GatewayClient : public Exchanger {
public:
    GatewayClient(const asio::any_io_executor& executor, asio::ssl::context& tls)
        : stream_(executor, tls) {}

    awaitable<void> open(const tcp::endpoint& gateway, const std::string& host, std::int16_t dc);

    awaitable<void> send_packet(ByteView payload) override;
    awaitable<peers::Packet> recv_packet() override;

private:
    asio::ssl::stream<tcp::socket> stream_;
    std::optional<peers::MadeInit> relay_;
    Bytes wire_in_;
    Bytes plain_in_;
    Bytes chunk_ = Bytes(16 * 1024);
};

// Counts the packets of a decrypted padded-intermediate stream as it passes.
class PacketCounter {
public:
    void feed(ByteView plain);
    std::size_t packets() const { return packets_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    std::size_t packets_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t body_left_ = 0;
    std::uint32_t header_ = 0;
    std::size_t header_have_ = 0;
};

// Connects, trying again while nothing listens yet (a child still starting).
awaitable<tcp::socket> connect_when_listening(tcp::endpoint endpoint,
                                              std::chrono::milliseconds limit);

// Runs `task` on `io` until it ends and rethrows its failure; throws when it
// is still running after `limit`.
void run_task(asio::io_context& io, const std::function<awaitable<void>()>& task,
              std::chrono::milliseconds limit, const std::string& what);

}  // namespace quillmoor::bench
