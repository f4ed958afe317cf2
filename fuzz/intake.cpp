// The whole intake, read_client_init, over a connected socket pair on one
// io_context: the client side writes the fuzz input and closes, the server
// side reads what precedes and forms the init and then goes on as a session
// does (try_handshake, then drain the client's stream).
//
// The first byte chooses the rules and the client's manners:
//   bit 0: PROXY header expected        bit 1: fake TLS on (masking domain)
//   bit 2: sign the ClientHello here    bit 3: close fully, not only the sending side
//   bit 4: clock-skew warnings kept     bits 5-6: size of the pieces written
// Masking never leaves the machine: the domain is under .invalid, the
// connect limit is tiny, and the target runs in a namespace with only loopback.
#include "fuzz_support.hpp"

#include "clock_skew.hpp"
#include "fake_tls.hpp"
#include "handshake.hpp"
#include "intake.hpp"
#include "logging.hpp"

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <stdexcept>

using namespace quillmoor;
using asio::ip::tcp;
using quillmoor::fuzz::Input;

namespace {

const std::array<std::uint8_t, 16> SECRET = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr std::size_t SIGNED_LEN = 28;
constexpr std::size_t PIECES[] = {0, 1, 7, 100};
constexpr std::size_t DRAIN_LIMIT = 1 << 20;

asio::io_context& io() {
    static asio::io_context context;
    return context;
}

// Signs the ClientHello record at `at` as a fake-TLS client does, for now.
void sign_hello(Bytes& wire, std::size_t at) {
    if (wire.size() < at + tls13::HEADER_SIZE || wire[at] != tls13::ContentType::handshake) return;
    const std::size_t length = std::size_t{wire[at + 3]} << 8 | wire[at + 4];
    const std::size_t end = at + tls13::HEADER_SIZE + length;
    if (end > wire.size() || end - at < CLIENT_RANDOM_OFFSET + CLIENT_RANDOM_LEN) return;
    const auto random = wire.begin() + static_cast<std::ptrdiff_t>(at + CLIENT_RANDOM_OFFSET);
    std::fill_n(random, CLIENT_RANDOM_LEN, 0);
    const Sha256Digest mac = hmac_sha256(SECRET, ByteView(wire).subspan(at, end - at));
    std::copy_n(mac.begin(), CLIENT_RANDOM_LEN, random);
    const auto now = static_cast<std::uint32_t>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
            .time_since_epoch()
            .count());
    for (std::size_t i = 0; i < 4; ++i)
        random[static_cast<std::ptrdiff_t>(SIGNED_LEN + i)] =
            mac[SIGNED_LEN + i] ^ static_cast<std::uint8_t>(now >> (8 * i));
}

asio::awaitable<void> client_side(tcp::socket& client, ByteView wire, std::size_t piece,
                                  bool full_close) {
    try {
        for (std::size_t at = 0; at < wire.size();) {
            const std::size_t n = piece ? std::min(piece, wire.size() - at) : wire.size() - at;
            co_await asio::async_write(client, asio::buffer(wire.data() + at, n),
                                       asio::use_awaitable);
            at += n;
        }
    } catch (const std::system_error&) {
        // The server side may be done and gone before everything was sent.
    }
    asio::error_code ignored;
    if (full_close)
        client.close(ignored);
    else
        client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> drain(ClientStream& stream) {
    std::array<std::uint8_t, 4096> chunk{};
    std::size_t total = 0;
    while (total < DRAIN_LIMIT) {
        const std::size_t n = co_await stream.read_some(chunk);
        if (n == 0) co_return;
        total += n;
    }
}

asio::awaitable<void> server_side(tcp::socket& server, IntakeRules rules) {
    TcpStream raw(server);
    try {
        auto intake = co_await read_client_init(raw, SECRET, "127.0.0.1:40000", rules);
        if (intake) {
            ClientStream& client = intake->stream(raw);
            if (const auto handshake = try_handshake(intake->init, SECRET)) {
                const int dc_idx = handshake->is_media ? -handshake->dc : handshake->dc;
                const Init relay_init = generate_relay_init(handshake->proto_tag, dc_idx);
                build_crypto_ctx(handshake->prekey_iv, SECRET, relay_init);
            }
            co_await drain(client);
        }
    } catch (const std::system_error&) {
        // The client went away, or a read outlasted its limit (DeadlineExpired).
    } catch (const std::length_error&) {
        // A PROXY line longer than its limit.
    }
    co_await raw.close(Seconds(0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The log lines are formatted, though no writer is attached to show them.
    engine_log().set_level(spdlog::level::debug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t mode = in.byte();
    Bytes wire(in.rest().begin(), in.rest().end());

    ClockSkewWarnings warnings;
    IntakeRules rules;
    rules.proxy_protocol = mode & 0x01;
    if (mode & 0x02) rules.masking = "masking.invalid";
    rules.read_timeout = Seconds(2);
    HeldStrangers masking_relays(1, "masking relays");
    Counter masked;
    rules.masking_relay = {.connect = Seconds(0.05), .relays = &masking_relays, .masked = &masked};
    if (mode & 0x10) rules.skew_warnings = &warnings;
    rules.now = 1000;

    if (mode & 0x04) {
        std::size_t hello_at = 0;
        if (rules.proxy_protocol) {
            const auto line_end = std::find(wire.begin(), wire.end(), '\n');
            hello_at = static_cast<std::size_t>(line_end - wire.begin()) + 1;
        }
        sign_hello(wire, hello_at);
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    tcp::socket server(io()), client(io());
    server.assign(tcp::v4(), fds[0]);
    client.assign(tcp::v4(), fds[1]);

    asio::co_spawn(io(), server_side(server, rules), fuzz::rethrow_failure);
    asio::co_spawn(io(), client_side(client, wire, PIECES[(mode >> 5) & 3], mode & 0x08),
                   fuzz::rethrow_failure);
    fuzz::run_to_end(io());
    return 0;
}
