// Bulk transfer, upstream and downstream apart, through the proxy from a
// plain ("dd") and from a fake-TLS ("ee") client: the proxy's CPU time per GiB
// against the floor, which is the cipher work no relay of this kind avoids
// plus what a plain TCP relay spends on the same bytes on the wire. The four
// legs and the floor are measured in rounds, the legs' order turning from
// round to round, and each ratio is taken within its round.
#include <openssl/evp.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <functional>
#include <optional>
#include <set>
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

// One packet's payload; eight of them make the 1 MiB of payload that an upload writes at a time.
constexpr std::size_t payload_size = 128 * 1024;
constexpr std::size_t batch_packets = 8;
constexpr std::size_t tls_record = 16 * 1024;
// Has to stay a multiple of tls_record, because the cipher loop handles whole records only: 64 KiB
// is four of 16 KiB.
constexpr std::size_t relay_chunk = 64 * 1024;
constexpr double bulk_target = 1.15;
constexpr double fake_tls_target = 1.1;  // of the plain client's CPU per GiB
// The host tells the directions apart: uploads open DC 2 and are looked for on this host,
// downloads open DC 4 and are looked for on the next one.
const std::string upstream_host = "kws2.web.telegram.org";
const std::string downstream_host = "kws4.web.telegram.org";
const std::vector<std::string> dc_arguments{"--dc-ip", "2:127.0.0.1", "--dc-ip", "4:127.0.0.1"};

// The values index `modes` and the outer array of PerLeg, so their order has to match; mode_count
// comes last to give the size.
enum Mode { plain, fake_tls, mode_count };
// Indexes direction_names and the inner array of PerLeg in the same way.
enum Direction { upstream, downstream, direction_count };

struct ModeInfo {
    const char* name;  // in the table
    const char* key;   // in the JSON
    std::uint16_t port;
};
// In the order of Mode. The ports are the ones on which Rig starts its two proxies.
const std::array<ModeInfo, mode_count> modes{
    {{"plain", "plain", proxy_port}, {"fake TLS", "fake_tls", fake_tls_proxy_port}}};
const std::array<const char*, direction_count> direction_names{"upstream", "downstream"};

// One value for each leg, reached as [mode][direction].
template <typename T>
using PerLeg = std::array<std::array<T, direction_count>, mode_count>;

// Frees the context on every way out of the measurement, including the exceptions check() throws.
struct CipherContext {
    CipherContext() : context(EVP_CIPHER_CTX_new()) {}
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
    EVP_CIPHER_CTX* context;
};

// The OpenSSL calls made here return 1 on success. For the final call of a decryption this also
// covers the tag: a record that does not authenticate ends the run.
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
        // GCM adds no bytes at the end, so this call only completes the tag, which can be fetched
        // after it and not before.
        check(EVP_EncryptFinal_ex(tls.context, sealed.data() + length, &length));
        check(EVP_CIPHER_CTX_ctrl(tls.context, EVP_CTRL_GCM_GET_TAG, 16, tag));
        // The same context now turns to decryption. The nonce is left out here because the loop
        // sets it for each record.
        check(EVP_DecryptInit_ex(tls.context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr));
    }
    // Both passes work in place, and their key streams run on from chunk to chunk, so the key
    // set-up is paid once, before the clock starts.
    auto ctr_passes = [&] {
        check(EVP_EncryptUpdate(client.context, chunk.data(), &length, chunk.data(), relay_chunk));
        check(EVP_EncryptUpdate(relay.context, chunk.data(), &length, chunk.data(), relay_chunk));
    };
    // Read after the random data, the key set-up and the sealed record are ready, so that only the
    // loop's work counts. It is this thread's time, which leaves out the bench's other threads.
    const double start = thread_cpu_seconds();
    // Rounds up to whole chunks. A leg of 32 MiB is exactly 512 chunks, hence 2048 records.
    for (std::uint64_t done = 0; done < bytes; done += relay_chunk) {
        // Upstream the stream ciphers run before the records are sealed; downstream the records
        // are opened first and the passes follow, as the data would travel.
        if (upstream) ctr_passes();
        for (std::size_t at = 0; at < relay_chunk; at += tls_record) {
            std::uint8_t* record = chunk.data() + at;
            if (upstream) {
                ++nonce[11];
                // With null for cipher and key, only the nonce changes: GCM starts afresh for this
                // record and keeps the key schedule set up before the loop.
                check(EVP_EncryptInit_ex(tls.context, nullptr, nullptr, nullptr, nonce.data()));
                check(EVP_EncryptUpdate(tls.context, nullptr, &length, aad, sizeof aad));
                check(EVP_EncryptUpdate(tls.context, record, &length, record, tls_record));
                check(EVP_EncryptFinal_ex(tls.context, record + length, &length));
                check(EVP_CIPHER_CTX_ctrl(tls.context, EVP_CTRL_GCM_GET_TAG, 16, tag));
            } else {
                check(EVP_DecryptInit_ex(tls.context, nullptr, nullptr, nullptr, nonce.data()));
                check(EVP_DecryptUpdate(tls.context, nullptr, &length, aad, sizeof aad));
                // Every opening reads the one sealed record and overwrites this part of the chunk,
                // so what the passes did to the chunk before does not matter.
                check(EVP_DecryptUpdate(tls.context, record, &length, sealed.data(), tls_record));
                // The expected tag has to be in place before the final call, which compares
                // against it.
                check(EVP_CIPHER_CTX_ctrl(tls.context, EVP_CTRL_GCM_SET_TAG, 16, tag));
                check(EVP_DecryptFinal_ex(tls.context, record + length, &length));
            }
        }
        if (!upstream) ctr_passes();
    }
    return thread_cpu_seconds() - start;
}

// Positions of the gateway's connections to `host` that carry a session.
std::set<std::size_t> sessions_on(const std::vector<peers::GatewayConnection>& all,
                                  const std::string& host) {
    // A connection without `init` is left out: the proxy opens some ahead of use, and they carry
    // no client's session yet.
    std::set<std::size_t> found;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].host == host && all[i].init) found.insert(i);
    return found;
}

// The position of the session on `host` that is not among `earlier`, once the
// gateway has it: pooled connections carry sessions in no set order.
std::size_t wait_for_new_session(const peers::TestGateway& gateway, const std::string& host,
                                 const std::set<std::size_t>& earlier) {
    // Set from inside the predicate, so it holds the answer when the wait succeeds and stays empty
    // when the time runs out.
    std::optional<std::size_t> found;
    gateway.wait_until(
        [&](const auto& all) {
            // Sessions are opened one after another, so one new position is expected; with
            // several, the highest would be taken.
            for (const std::size_t position : sessions_on(all, host))
                if (!earlier.contains(position)) found = position;
            return found.has_value();
        },
        10s);
    if (!found) throw std::runtime_error("a session did not reach the gateway");
    return *found;
}

struct Leg {
    std::uint64_t bytes = 0;       // of the obfuscated stream
    std::uint64_t wire_bytes = 0;  // on the client's socket, framing included
    // From the scheduler's nanoseconds, while user and system come from clock ticks; the two need
    // not add up to this exactly.
    double cpu = 0;
    double user = 0;
    double system = 0;
    double wall = 0;
};

// What `transfer` cost the process `pid`, and how long it took.
Leg measured(pid_t pid, const std::function<void()>& transfer) {
    // The tick counters are read outermost and the scheduler's time closest to the transfer, since
    // it is the latter that goes into the ratios; user and system only show how the time divides.
    const CpuTimes from = cpu_times(pid);
    const double run_from = run_seconds(pid);
    const auto start = Clock::now();
    transfer();
    const double run_to = run_seconds(pid);
    const CpuTimes to = cpu_times(pid);
    Leg leg;
    leg.wall = seconds_between(start, Clock::now());
    leg.user = to.user - from.user;
    leg.system = to.system - from.system;
    leg.cpu = run_to - run_from;
    return leg;
}

// The legs work through the common base class, so one upload and one download routine serve both
// kinds of client.
std::unique_ptr<ObfuscatedClient> client_of(Mode mode, const asio::any_io_executor& executor) {
    if (mode == fake_tls) return std::make_unique<FakeTlsProxyClient>(executor, fake_tls_domain);
    return std::make_unique<ProxyClient>(executor);
}

// The host a session arrives on decides what the gateway does with it: it discards on the upstream
// host and sends `packets` packets on the downstream one.
peers::GatewayOptions gateway_options(std::size_t packets) {
    peers::GatewayOptions options;
    options.keep_packets = false;
    options.hosts[upstream_host] = {peers::Accept{}, peers::Discard{}};
    options.hosts[downstream_host] = {peers::Accept{}, peers::Flood{packets, payload_size}};
    return options;
}

// The gateway and both proxies, kept for all the rounds; every leg opens a
// session of its own, and the round's sessions stay open until it ends, so
// that their closing falls outside the measured legs.
class Rig {
public:
    // Members are initialized in the order of their declaration, which matters here: the CA comes
    // before the gateway and the proxies that use it, and the gateway before the proxies that
    // connect to it. Destruction runs the other way, so the proxies end before their gateway.
    Rig(const Settings& settings, std::size_t packets)
        : packets_(packets),
          gateway_(ca_, gateway_options(packets)),
          plain_proxy_(settings, ca_.ca_path(), dc_arguments, proxy_port),
          fake_tls_proxy_(settings, ca_.ca_path(), with_fake_tls(dc_arguments),
                          fake_tls_proxy_port) {
        // The pools' first fills: two DCs, each plain and media, on each proxy.
        gateway_.wait_for_requests(2 * 16, 15s);
        std::this_thread::sleep_for(300ms);
        // The upload's data is framed once, before any leg is measured.
        for (std::size_t i = 0; i < batch_packets; ++i) {
            const Bytes packet = peers::frame_packet(transport, Bytes(payload_size, 0x33));
            batch_.insert(batch_.end(), packet.begin(), packet.end());
        }
    }

    Leg run(Mode mode, Direction direction) {
        return direction == upstream ? upload(mode) : download(mode);
    }
    void end_round() { clients_.clear(); }
    std::vector<std::string> violations() const { return gateway_.violations(); }

private:
    // The client belongs to clients_, which holds pointers, so the reference stays good while the
    // vector grows; end_round() ends it.
    struct Opened {
        ObfuscatedClient& client;
        std::size_t session;  // its position among the gateway's connections
    };

    Opened open(Mode mode, std::int16_t dc, const std::string& host) {
        // Has to be taken before the client opens. Taken later, it could already contain the new
        // session, and the wait below would run out without finding one.
        const auto earlier = sessions_on(gateway_.connections(), host);
        ObfuscatedClient& client = *clients_.emplace_back(client_of(mode, io_.get_executor()));
        const auto proxy = endpoint_of("127.0.0.1", modes[mode].port);
        // Opening is finished before measured() is called, so the handshake stays out of the leg's
        // CPU and wall time.
        run_task(
            io_, [&]() { return client.open(proxy, dc); }, 10s, "opening a session");
        return {client, wait_for_new_session(gateway_, host, earlier)};
    }

    pid_t pid(Mode mode) const {
        return mode == plain ? plain_proxy_.pid() : fake_tls_proxy_.pid();
    }

    Leg upload(Mode mode) {
        const Opened opened = open(mode, 2, upstream_host);
        // The packet count has to be a multiple of batch_packets, as a remainder would not be
        // sent: 256 packets are 32 batches and 2048 are 256.
        const std::size_t batches = packets_ / batch_packets;
        // Counts the framing too, as the batch holds framed packets, so it is somewhat more than
        // packets_ times payload_size.
        const std::uint64_t bytes = batch_.size() * batches;
        Leg leg = measured(pid(mode), [&] {
            run_task(
                io_,
                [&]() -> awaitable<void> {
                    Bytes work(batch_.size());
                    for (std::size_t i = 0; i < batches; ++i) {
                        // Each write gets a fresh copy, so that batch_ keeps its contents whatever
                        // the client does to the buffer it is given.
                        std::copy(batch_.begin(), batch_.end(), work.begin());
                        co_await opened.client.write_plain(work);
                    }
                },
                600s, "the upload");
            // The last write returns while the proxy may still hold data. Waiting inside the
            // measured part until the gateway has counted every byte brings the rest of the
            // proxy's work into the leg.
            if (!gateway_.wait_until(
                    [&](const auto& all) { return all[opened.session].upstream_bytes >= bytes; },
                    300s))
                throw std::runtime_error("the gateway did not receive the whole upload");
        });
        leg.bytes = bytes;
        leg.wire_bytes = opened.client.wire_bytes_written();
        return leg;
    }

    Leg download(Mode mode) {
        const Opened opened = open(mode, 4, downstream_host);
        // Declared outside the transfer because it is needed twice: its packet count ends the
        // reading, and its byte count becomes the leg's size.
        PacketCounter counter;
        Leg leg = measured(pid(mode), [&] {
            run_task(
                io_,
                [&]() -> awaitable<void> {
                    // The gateway echoes this packet, then floods.
                    co_await opened.client.send_packet(Bytes(16, 1));
                    Bytes buffer(256 * 1024);
                    // The echoed packet comes on top of the flood, so a leg of 256 packets ends at
                    // 257.
                    while (counter.packets() < packets_ + 1) {
                        const std::size_t count = co_await opened.client.read_plain(buffer);
                        counter.feed(ByteView(buffer).first(count));
                    }
                },
                600s, "the download");
        });
        leg.bytes = counter.bytes();
        leg.wire_bytes = opened.client.wire_bytes_read();
        return leg;
    }

    std::size_t packets_;
    peers::TestCa ca_;
    peers::TestGateway gateway_;
    ProxyRun plain_proxy_;
    ProxyRun fake_tls_proxy_;
    // Declared before clients_ and so destroyed after them, since they are built on its executor.
    asio::io_context io_;
    Bytes batch_;
    std::vector<std::unique_ptr<ObfuscatedClient>> clients_;  // the round's
};

// Sends exactly `total` bytes by shortening the last piece: 300 KiB go out as 256 and 44.
awaitable<void> write_bytes(tcp::socket& socket, std::uint64_t total) {
    Bytes buffer(256 * 1024, 0x44);
    for (std::uint64_t sent = 0; sent < total;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - sent));
        co_await asio::async_write(socket, asio::buffer(buffer.data(), size), use_awaitable);
        sent += size;
    }
}

// Pieces may be of any size. The peer sends exactly `total`, so the connection is empty afterwards
// and the next leg can use it again.
awaitable<void> read_bytes(tcp::socket& socket, std::uint64_t total) {
    Bytes buffer(256 * 1024);
    for (std::uint64_t received = 0; received < total;)
        received += co_await socket.async_read_some(asio::buffer(buffer), use_awaitable);
}

// Each leg's bytes on the wire through socat, in the leg's direction: socat's
// CPU time for each.
PerLeg<double> socat_seconds(const PerLeg<Leg>& legs) {
    asio::io_context io;
    // Listens before socat starts, so that socat finds its target as soon as it has a client.
    tcp::acceptor sink(io, endpoint_of("127.0.0.1", 7001));
    // Without fork the process whose pid is measured carries the bytes itself; a forked child's
    // time would not show up under that pid.
    SocatRun socat(7000, 7001, false);
    tcp::socket near(io), far(io);
    run_task(
        io,
        [&]() -> awaitable<void> {
            // Retries for up to 5 s, because socat may not be listening yet.
            near = co_await connect_when_listening(endpoint_of("127.0.0.1", 7000), 5s);
            far = co_await sink.async_accept(use_awaitable);
        },
        10s, "connecting through socat");
    PerLeg<double> seconds{};
    for (std::size_t mode = 0; mode < mode_count; ++mode)
        for (std::size_t direction = 0; direction < direction_count; ++direction) {
            // The bytes on the client's socket rather than those of the stream, so that the
            // fake-TLS legs are charged for relaying their framing too.
            const std::uint64_t bytes = legs[mode][direction].wire_bytes;
            tcp::socket& from = direction == upstream ? near : far;
            tcp::socket& to = direction == upstream ? far : near;
            // Read anew for each leg, so that connecting and the earlier legs are left out.
            const double start = run_seconds(socat.pid());
            run_task(
                io,
                [&]() -> awaitable<void> {
                    // Both sides have to run together: with nobody reading, the buffers on the way
                    // would fill and the writer would wait until the time limit. The operator
                    // finishes when both are done and fails if either does.
                    co_await (write_bytes(from, bytes) && read_bytes(to, bytes));
                },
                300s, "carrying bytes through socat");
            seconds[mode][direction] = run_seconds(socat.pid()) - start;
        }
    return seconds;
}

struct Round {
    std::vector<std::string> order;  // of the legs
    PerLeg<Leg> legs;
    PerLeg<double> socat{};  // CPU seconds carrying each leg's wire bytes
    // Kept by direction only, as the cipher floor is the same for the plain and the fake-TLS
    // client.
    std::array<double, direction_count> cipher_per_gib{};
};

// One leg of one round, per GiB of its stream.
struct Figures {
    double proxy = 0;
    double user = 0;
    double system = 0;
    double cipher = 0;
    double socat = 0;
    double floor = 0;
    double ratio = 0;  // proxy to floor
    double mib_per_s = 0;
};

Figures figures_of(const Round& round, std::size_t mode, std::size_t direction) {
    const Leg& leg = round.legs[mode][direction];
    // The leg's own byte count is the divisor. For example, 0.5 s of proxy CPU on 0.25 GiB is 2 s
    // per GiB; with 0.8 for the cipher and 0.2 s of socat, again 0.8 per GiB, the floor is 1.6 and
    // the ratio 1.25.
    const double gibs = static_cast<double>(leg.bytes) / gib;
    Figures f;
    f.proxy = leg.cpu / gibs;
    f.user = leg.user / gibs;
    f.system = leg.system / gibs;
    // Already per GiB, unlike the figures around it, so it is not divided again.
    f.cipher = round.cipher_per_gib[direction];
    f.socat = round.socat[mode][direction] / gibs;
    f.floor = f.cipher + f.socat;
    f.ratio = f.proxy / f.floor;
    f.mib_per_s = static_cast<double>(leg.bytes) / mib / leg.wall;
    return f;
}

using RoundFigures = PerLeg<Figures>;

RoundFigures figures_of(const Round& round) {
    RoundFigures figures;
    for (std::size_t mode = 0; mode < mode_count; ++mode)
        for (std::size_t direction = 0; direction < direction_count; ++direction)
            figures[mode][direction] = figures_of(round, mode, direction);
    return figures;
}

// Compares the two clients directly, without the floor: 2.2 s against 2.0 s per GiB is 1.1. Both
// come from the same round, so a machine that is slower for a whole round affects both sides.
double fake_tls_to_plain(const RoundFigures& round, std::size_t direction) {
    return round[fake_tls][direction].proxy / round[plain][direction].proxy;
}

Spread across(const std::vector<RoundFigures>& rounds,
              const std::function<double(const RoundFigures&)>& figure) {
    // The figure is worked out within each round before the rounds are summarized. The median of a
    // ratio is therefore a median of ratios and need not equal the quotient of the two medians
    // shown beside it.
    std::vector<double> values;
    for (const RoundFigures& round : rounds) values.push_back(figure(round));
    return Spread::of(values);
}

// Expects the figures worked out from this same round. The raw seconds and bytes are stored next
// to the derived values, so the ratios can be recomputed from the JSON.
Json round_json(const Round& round, const RoundFigures& figures) {
    Json json{{"order", round.order}};
    for (std::size_t mode = 0; mode < mode_count; ++mode)
        for (std::size_t direction = 0; direction < direction_count; ++direction) {
            const Leg& leg = round.legs[mode][direction];
            const Figures& f = figures[mode][direction];
            json[modes[mode].key][direction_names[direction]] =
                Json{{"bytes", leg.bytes},
                     {"wire_bytes", leg.wire_bytes},
                     {"proxy_cpu_s", leg.cpu},
                     {"proxy_user_s", leg.user},
                     {"proxy_system_s", leg.system},
                     {"wall_s", leg.wall},
                     {"socat_cpu_s", round.socat[mode][direction]},
                     {"proxy_cpu_s_per_gib", f.proxy},
                     {"cipher_cpu_s_per_gib", f.cipher},
                     {"socat_cpu_s_per_gib", f.socat},
                     {"floor_cpu_s_per_gib", f.floor},
                     {"ratio", f.ratio}};
        }
    for (std::size_t direction = 0; direction < direction_count; ++direction)
        json["fake_tls_to_plain"][direction_names[direction]] =
            fake_tls_to_plain(figures, direction);
    return json;
}

std::string ratio_text(const Spread& ratio) {
    return ratio.text(2) + "x";
}

std::string target_text(double target) {
    return "<= " + fixed(target, 2) + "x";
}

// One leg's row against its floor, over the rounds. The plain client's legs
// have a target; the fake-TLS ones are held to the plain client's figure
// instead (add_fake_tls_row), so theirs is for information.
Json add_floor_row(const std::vector<RoundFigures>& rounds, std::size_t mode, std::size_t direction,
                   Table& table) {
    // Takes a pointer to a member, so that one lambda can summarize any field of Figures for this
    // leg.
    auto spread = [&](double Figures::*figure) {
        return across(rounds,
                      [&](const RoundFigures& round) { return round[mode][direction].*figure; });
    };
    const Spread proxy = spread(&Figures::proxy), floor = spread(&Figures::floor),
                 ratio = spread(&Figures::ratio);
    // Decides the table and the JSON alike: without a target the last two cells stay empty and the
    // keys "target_ratio" and "met" are absent.
    const bool has_target = mode == plain;
    table.add(
        {"1 bulk",
         std::string(direction_names[direction]) + ", " + modes[mode].name + ": proxy CPU per GiB",
         proxy.text(2) + " s (user " + fixed(spread(&Figures::user).median, 2) + ", sys " +
             fixed(spread(&Figures::system).median, 2) + ")",
         "floor " + floor.text(2) + " s (cipher " + fixed(spread(&Figures::cipher).median, 2) +
             " + socat " + fixed(spread(&Figures::socat).median, 2) + ")",
         ratio_text(ratio), has_target ? target_text(bulk_target) : "",
         has_target ? verdict(ratio.median <= bulk_target) : ""});
    Json json{{"proxy_cpu_s_per_gib", proxy.json()},
              {"floor_cpu_s_per_gib", floor.json()},
              {"ratio", ratio.json()}};
    if (has_target) {
        json["target_ratio"] = bulk_target;
        json["met"] = ratio.median <= bulk_target;
    }
    return json;
}

// The verdict rests on the median over the rounds, so a single round above the target does not
// fail it. The CPU figures in the row are medians taken separately for each client.
Json add_fake_tls_row(const std::vector<RoundFigures>& rounds, std::size_t direction,
                      Table& table) {
    const Spread ratio = across(
        rounds, [&](const RoundFigures& round) { return fake_tls_to_plain(round, direction); });
    auto median_cpu = [&](std::size_t mode) {
        return fixed(
            across(rounds, [&](const RoundFigures& round) { return round[mode][direction].proxy; })
                .median,
            2);
    };
    table.add({"1 bulk",
               std::string(direction_names[direction]) + ", fake TLS against plain: proxy CPU",
               median_cpu(fake_tls) + " s per GiB", "plain " + median_cpu(plain) + " s",
               ratio_text(ratio), target_text(fake_tls_target),
               verdict(ratio.median <= fake_tls_target)});
    return Json{{"ratio", ratio.json()},
                {"target_ratio", fake_tls_target},
                {"met", ratio.median <= fake_tls_target}};
}

void add_throughput_row(const std::vector<RoundFigures>& rounds, std::size_t direction,
                        std::uint64_t leg_bytes, Table& table) {
    std::string value;
    for (std::size_t mode = 0; mode < mode_count; ++mode) {
        const Spread speed = across(
            rounds, [&](const RoundFigures& round) { return round[mode][direction].mib_per_s; });
        // The comma goes in only once there is text before it, giving the form "plain 900, fake
        // TLS 800".
        value += std::string(value.empty() ? "" : ", ") + modes[mode].name + " " +
                 fixed(speed.median, 0);
    }
    // The size named here is the payload of a leg, while the speeds count the framing of the
    // stream as well.
    table.add({"1 bulk", std::string(direction_names[direction]) + ": throughput (info)",
               value + " MiB/s",
               "median of " + std::to_string(rounds.size()) + " rounds of " +
                   fixed(static_cast<double>(leg_bytes) / mib, 0) + " MiB",
               "", "", ""});
}

// The four legs in the order of round `index`: one step further each round.
Round measure_round(Rig& rig, std::size_t index, std::uint64_t leg_bytes) {
    constexpr std::array<std::pair<Mode, Direction>, 4> legs{
        {{plain, upstream}, {plain, downstream}, {fake_tls, upstream}, {fake_tls, downstream}}};
    Round round;
    for (std::size_t step = 0; step < legs.size(); ++step) {
        // Wraps around the list: round 1 runs plain downstream, the two fake-TLS legs, then plain
        // upstream. After four rounds the order repeats, so a fifth has that of round 0.
        const auto [mode, direction] = legs[(index + step) % legs.size()];
        round.order.push_back(std::string(modes[mode].key) + " " + direction_names[direction]);
        round.legs[mode][direction] = rig.run(mode, direction);
    }
    // Closes the round's sessions only after the last leg, and before the floor is measured.
    rig.end_round();
    // Has to follow the legs, because it carries the wire bytes they counted.
    round.socat = socat_seconds(round.legs);
    for (const Direction direction : {upstream, downstream})
        round.cipher_per_gib[direction] = cipher_floor_seconds(leg_bytes, direction == upstream) /
                                          (static_cast<double>(leg_bytes) / gib);
    return round;
}

}  // namespace

Json run_bulk(const Settings& settings, Table& table) {
    // A quick run has two rounds, so it sees only two of the four possible orders.
    const std::size_t rounds = settings.quick ? 2 : 5;
    const std::size_t packets = settings.quick ? 256 : 2048;  // 32 or 256 MiB of payload a leg
    const std::uint64_t leg_bytes = std::uint64_t{packets} * payload_size;
    std::vector<Round> measured_rounds;
    {
        // Built once for all rounds. The block ends the proxies and the gateway before the results
        // are put together.
        Rig rig(settings, packets);
        for (std::size_t r = 0; r < rounds; ++r) {
            std::fprintf(stderr, "bench: bulk round %zu of %zu\n", r + 1, rounds);
            measured_rounds.push_back(measure_round(rig, r, leg_bytes));
        }
        // Looked at once, after the last round: a single violation throws, and the whole run then
        // gives no figures, since they would describe traffic the gateway objected to.
        if (const auto violations = rig.violations(); !violations.empty())
            throw std::runtime_error("gateway: " + violations.front());
    }

    Json result{{"packet_payload_bytes", payload_size},
                {"rounds", rounds},
                {"payload_bytes_per_leg", leg_bytes}};
    std::vector<RoundFigures> figures;
    for (const Round& round : measured_rounds) {
        // Kept in the order of the rounds, and shared by the per-round JSON and the summary rows,
        // so both rest on the same numbers.
        figures.push_back(figures_of(round));
        result["per_round"].push_back(round_json(round, figures.back()));
    }
    // Each direction adds four rows to the table: one against the floor for each client, the
    // comparison of the two clients, and the throughput.
    for (std::size_t direction = 0; direction < direction_count; ++direction) {
        const char* name = direction_names[direction];
        for (std::size_t mode = 0; mode < mode_count; ++mode)
            result[modes[mode].key][name] = add_floor_row(figures, mode, direction, table);
        result["fake_tls_to_plain"][name] = add_fake_tls_row(figures, direction, table);
        add_throughput_row(figures, direction, leg_bytes, table);
    }
    return result;
}

}  // namespace quillmoor::bench
