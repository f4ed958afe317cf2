// One session carrying at least 1 GiB each way, upstream and downstream
// apart: the proxy's CPU time per GiB against the floor, which is the cipher
// work no relay of this kind avoids plus what a plain TCP relay spends.
#include <openssl/evp.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <stdexcept>
#include <thread>

#include "bench_clients.hpp"
#include "proc_stats.hpp"
#include "proxy_run.hpp"
#include "scenarios.hpp"
#include "test_gateway.hpp"

namespace quillmoor::bench {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;

constexpr std::size_t payload_size = 128 * 1024;
constexpr std::size_t batch_packets = 8;
constexpr std::size_t tls_record = 16 * 1024;
constexpr std::size_t relay_chunk = 64 * 1024;
constexpr double bulk_target = 1.3;
const std::string upstream_host = "kws2.web.telegram.org";
const std::string downstream_host = "kws4.web.telegram.org";

struct CipherContext {
    CipherContext() : context(EVP_CIPHER_CTX_new()) {}
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
    EVP_CIPHER_CTX* context;
};

void check(int ok) {
    if (ok != 1) throw std::runtime_error("OpenSSL cipher call failed");
}

// CPU seconds of the cipher work one direction needs for `bytes`: two
// AES-256-CTR passes (the client's stream and the relay's) over 64 KiB reads,
// and AES-256-GCM over 16 KiB TLS records on the gateway leg, encrypting
// upstream and decrypting downstream.
double cipher_floor_seconds(std::uint64_t bytes, bool upstream) {
    const Bytes key = peers::random_bytes(32);
    const Bytes iv = peers::random_bytes(16);
    CipherContext client, relay, tls;
    check(EVP_EncryptInit_ex(client.context, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()));
    check(EVP_EncryptInit_ex(relay.context, EVP_aes_256_ctr(), nullptr, iv.data(), key.data()));
    Bytes nonce(12, 7);
    const std::uint8_t aad[5] = {23, 3, 3, 0x40, 0x11};
    Bytes chunk = peers::random_bytes(relay_chunk);
    Bytes sealed(tls_record);
    std::uint8_t tag[16];
    int length = 0;
    if (upstream) {
        check(EVP_EncryptInit_ex(tls.context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr));
    } else {
        // One record sealed in advance and opened again and again with its own nonce.
        check(
            EVP_EncryptInit_ex(tls.context, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()));
        check(EVP_EncryptUpdate(tls.context, nullptr, &length, aad, sizeof aad));
        check(EVP_EncryptUpdate(tls.context, sealed.data(), &length, chunk.data(), tls_record));
        check(EVP_EncryptFinal_ex(tls.context, sealed.data() + length, &length));
        check(EVP_CIPHER_CTX_ctrl(tls.context, EVP_CTRL_GCM_GET_TAG, 16, tag));
        check(EVP_DecryptInit_ex(tls.context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr));
    }
    auto ctr_passes = [&] {
        check(EVP_EncryptUpdate(client.context, chunk.data(), &length, chunk.data(), relay_chunk));
        check(EVP_EncryptUpdate(relay.context, chunk.data(), &length, chunk.data(), relay_chunk));
    };
    const double start = thread_cpu_seconds();
    for (std::uint64_t done = 0; done < bytes; done += relay_chunk) {
        if (upstream) ctr_passes();
        for (std::size_t at = 0; at < relay_chunk; at += tls_record) {
            std::uint8_t* record = chunk.data() + at;
            if (upstream) {
                ++nonce[11];
                check(EVP_EncryptInit_ex(tls.context, nullptr, nullptr, nullptr, nonce.data()));
                check(EVP_EncryptUpdate(tls.context, nullptr, &length, aad, sizeof aad));
                check(EVP_EncryptUpdate(tls.context, record, &length, record, tls_record));
                check(EVP_EncryptFinal_ex(tls.context, record + length, &length));
                check(EVP_CIPHER_CTX_ctrl(tls.context, EVP_CTRL_GCM_GET_TAG, 16, tag));
            } else {
                check(EVP_DecryptInit_ex(tls.context, nullptr, nullptr, nullptr, nonce.data()));
                check(EVP_DecryptUpdate(tls.context, nullptr, &length, aad, sizeof aad));
                check(EVP_DecryptUpdate(tls.context, record, &length, sealed.data(), tls_record));
                check(EVP_CIPHER_CTX_ctrl(tls.context, EVP_CTRL_GCM_SET_TAG, 16, tag));
                check(EVP_DecryptFinal_ex(tls.context, record + length, &length));
            }
        }
        if (!upstream) ctr_passes();
    }
    return thread_cpu_seconds() - start;
}

const peers::GatewayConnection* session_on(const std::vector<peers::GatewayConnection>& all,
                                           const std::string& host) {
    for (const auto& connection : all)
        if (connection.host == host && connection.init) return &connection;
    return nullptr;
}

struct Leg {
    std::uint64_t bytes = 0;
    double cpu = 0;
    double user = 0;
    double system = 0;
    double wall = 0;

    void measured(const CpuTimes& from, const CpuTimes& to) {
        user = to.user - from.user;
        system = to.system - from.system;
        cpu = user + system;
    }
};

awaitable<void> write_bytes(tcp::socket& socket, std::uint64_t total) {
    Bytes buffer(256 * 1024, 0x44);
    for (std::uint64_t sent = 0; sent < total;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - sent));
        co_await asio::async_write(socket, asio::buffer(buffer.data(), size), use_awaitable);
        sent += size;
    }
}

awaitable<void> read_bytes(tcp::socket& socket, std::uint64_t total) {
    Bytes buffer(256 * 1024);
    for (std::uint64_t received = 0; received < total;)
        received += co_await socket.async_read_some(asio::buffer(buffer), use_awaitable);
}

// The same bytes through socat, each way: its CPU time for each.
std::pair<double, double> socat_seconds(std::uint64_t up_bytes, std::uint64_t down_bytes) {
    asio::io_context io;
    tcp::acceptor sink(io, endpoint_of("127.0.0.1", 7001));
    SocatRun socat(7000, 7001, false);
    tcp::socket near(io), far(io);
    run_task(
        io,
        [&]() -> awaitable<void> {
            near = co_await connect_when_listening(endpoint_of("127.0.0.1", 7000), 5s);
            far = co_await sink.async_accept(use_awaitable);
        },
        10s, "connecting through socat");
    const double start = cpu_seconds(socat.pid());
    run_task(
        io,
        [&]() -> awaitable<void> {
            co_await (write_bytes(near, up_bytes) && read_bytes(far, up_bytes));
        },
        300s, "the upstream through socat");
    const double middle = cpu_seconds(socat.pid());
    run_task(
        io,
        [&]() -> awaitable<void> {
            co_await (write_bytes(far, down_bytes) && read_bytes(near, down_bytes));
        },
        300s, "the downstream through socat");
    const double end = cpu_seconds(socat.pid());
    return {middle - start, end - middle};
}

Json leg_json(const Leg& proxy, double cipher, double socat, Table& table,
              const std::string& direction) {
    const double gibs = static_cast<double>(proxy.bytes) / gib;
    const double proxy_per_gib = proxy.cpu / gibs;
    const double floor_per_gib = (cipher + socat) / gibs;
    const double ratio = proxy_per_gib / floor_per_gib;
    table.add({"1 bulk", direction + ": proxy CPU per GiB",
               fixed(proxy_per_gib, 2) + " s (user " + fixed(proxy.user / gibs, 2) + ", sys " +
                   fixed(proxy.system / gibs, 2) + ")",
               "floor " + fixed(floor_per_gib, 2) + " s (cipher " + fixed(cipher / gibs, 2) +
                   " + socat " + fixed(socat / gibs, 2) + ")",
               fixed(ratio, 2) + "x", "<= " + fixed(bulk_target, 1) + "x",
               verdict(ratio <= bulk_target)});
    table.add({"1 bulk", direction + ": throughput (info)",
               fixed(static_cast<double>(proxy.bytes) / mib / proxy.wall, 0) + " MiB/s",
               fixed(static_cast<double>(proxy.bytes) / mib, 0) + " MiB in " +
                   fixed(proxy.wall, 2) + " s",
               "", "", ""});
    return Json{{"bytes", proxy.bytes},
                {"proxy_cpu_s", proxy.cpu},
                {"proxy_user_s", proxy.user},
                {"proxy_system_s", proxy.system},
                {"wall_s", proxy.wall},
                {"cipher_floor_cpu_s", cipher},
                {"socat_cpu_s", socat},
                {"proxy_cpu_s_per_gib", proxy_per_gib},
                {"floor_cpu_s_per_gib", floor_per_gib},
                {"ratio", ratio},
                {"target_ratio", bulk_target},
                {"met", ratio <= bulk_target}};
}

}  // namespace

Json run_bulk(const Settings& settings, Table& table) {
    const std::size_t packets = settings.quick ? 512 : 8192;  // 64 MiB or 1 GiB of payload
    peers::TestCa ca;
    peers::GatewayOptions options;
    options.keep_packets = false;
    options.hosts[upstream_host] = {peers::Accept{}, peers::Discard{}};
    options.hosts[downstream_host] = {peers::Accept{}, peers::Flood{packets, payload_size}};
    peers::TestGateway gateway(ca, options);
    Leg up, down;
    {
        ProxyRun proxy(settings, ca.ca_path(),
                       {"--dc-ip", "2:127.0.0.1", "--dc-ip", "4:127.0.0.1"});
        // The pool's first fills: two DCs, each plain and media.
        gateway.wait_for_requests(16, 15s);
        std::this_thread::sleep_for(300ms);
        asio::io_context io;
        const auto proxy_endpoint = endpoint_of("127.0.0.1", proxy_port);

        ProxyClient uploader(io.get_executor());
        run_task(
            io, [&]() { return uploader.open(proxy_endpoint, 2); }, 10s, "opening the upload");
        if (!gateway.wait_until([](const auto& all) { return session_on(all, upstream_host); },
                                10s))
            throw std::runtime_error("the upload session did not reach the gateway");
        Bytes batch;
        for (std::size_t i = 0; i < batch_packets; ++i) {
            const Bytes packet = peers::frame_packet(transport, Bytes(payload_size, 0x33));
            batch.insert(batch.end(), packet.begin(), packet.end());
        }
        up.bytes = batch.size() * (packets / batch_packets);
        CpuTimes cpu = cpu_times(proxy.pid());
        auto start = Clock::now();
        run_task(
            io,
            [&]() -> awaitable<void> {
                Bytes work(batch.size());
                for (std::size_t i = 0; i < packets / batch_packets; ++i) {
                    std::copy(batch.begin(), batch.end(), work.begin());
                    co_await uploader.write_plain(work);
                }
            },
            600s, "the upload");
        const std::uint64_t expected = up.bytes;
        if (!gateway.wait_until(
                [&](const auto& all) {
                    const auto* session = session_on(all, upstream_host);
                    return session && session->upstream_bytes >= expected;
                },
                300s))
            throw std::runtime_error("the gateway did not receive the whole upload");
        up.measured(cpu, cpu_times(proxy.pid()));
        up.wall = seconds_between(start, Clock::now());

        ProxyClient downloader(io.get_executor());
        run_task(
            io, [&]() { return downloader.open(proxy_endpoint, 4); }, 10s, "opening the download");
        if (!gateway.wait_until([](const auto& all) { return session_on(all, downstream_host); },
                                10s))
            throw std::runtime_error("the download session did not reach the gateway");
        cpu = cpu_times(proxy.pid());
        start = Clock::now();
        PacketCounter counter;
        run_task(
            io,
            [&]() -> awaitable<void> {
                co_await downloader.send_packet(Bytes(16, 1));
                Bytes buffer(256 * 1024);
                while (counter.packets() < packets + 1) {
                    const std::size_t count = co_await downloader.read_plain(buffer);
                    counter.feed(ByteView(buffer).first(count));
                }
            },
            600s, "the download");
        down.measured(cpu, cpu_times(proxy.pid()));
        down.wall = seconds_between(start, Clock::now());
        down.bytes = counter.bytes();
        if (!gateway.violations().empty())
            throw std::runtime_error("gateway: " + gateway.violations().front());
    }
    const auto [socat_up, socat_down] = socat_seconds(up.bytes, down.bytes);
    const double cipher_up = cipher_floor_seconds(up.bytes, true);
    const double cipher_down = cipher_floor_seconds(down.bytes, false);
    Json result{{"packet_payload_bytes", payload_size}};
    result["upstream"] = leg_json(up, cipher_up, socat_up, table, "upstream");
    result["downstream"] = leg_json(down, cipher_down, socat_down, table, "downstream");
    return result;
}

}  // namespace quillmoor::bench
