/*
 * Decides which client sessions the soak plays and plays them with blocking sockets.
 * plan_sessions() turns the shares in kinds() into a shuffled list, and SessionPlayer::play() runs
 * one entry and reports what the client saw as a text. The caller compares that text with the
 * kind's expected set, so the wording is part of the contract. Clients that vanish hand their open
 * connection to SilentConnections, and their outcome is known only after settle_all(). Random
 * choices come from the seed and the session's index, not from the thread that plays it.
 */
#include "soak_sessions.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "bench_common.hpp"

namespace quillmoor::bench {

namespace {

using namespace std::chrono_literals;
using peers::BlockingSocket;
using peers::TestClient;
using peers::Transport;

// The outcome texts are shared by the table of kinds and the steps that return them; an outcome
// spelled differently in one place would count as unexpected.
const std::string exact_echo = "exact echo";
const std::string reset_sent = "reset mid-stream";
const std::string no_answer = "no answer";
const std::string gave_up = "gave up";
const std::string closed_by_proxy = "closed by proxy";
const std::string mid_init = "mid-init";
const std::string mid_session = "mid-session";
const std::string still_open = "still open";
const std::string genuine_intact = ", genuine intact";
const std::string masked = "masked";
const std::string echo_then_closed = "echo, then closed";
const std::string no_echo_gave_up = "no echo, gave up";

constexpr auto echo_limit = 10s;
constexpr auto close_limit = 10s;
constexpr auto silence_checked = 1s;  // how long a client waits to see that nothing comes
constexpr auto stall_patience = 2s;   // how long a client waits for an echo that never comes
// Together with a wait of one second after each byte, the client is gone well before the proxy's
// time for an init is over.
constexpr std::size_t drip_min_seconds = 3;
constexpr std::size_t drip_max_seconds = 5;

std::string joined(const std::string& stage, const std::string& what) {
    return stage + ": " + what;
}

const Bytes& secret() {
    static const Bytes bytes = secret_bytes();
    return bytes;
}

}  // namespace

const std::vector<KindInfo>& kinds() {
    // The shares add up to 1: 0.60 and 0.10 for the clean kinds and ten times 0.03 for the faults.
    // A kind with several expected outcomes accepts each of them.
    static const std::vector<KindInfo> all{
        {Kind::clean_dd, "clean, dd", 0.60, {exact_echo}},
        {Kind::clean_ee, "clean, ee", 0.10, {exact_echo}},
        {Kind::client_reset, "client resets mid-stream", 0.03, {reset_sent}},
        {Kind::garbage_init, "client sends a garbage init", 0.03, {no_answer}},
        {Kind::slow_drip, "client drips a byte a second", 0.03, {gave_up}},
        {Kind::vanish,
         "client vanishes",
         0.03,
         {joined(mid_init, closed_by_proxy), joined(mid_session, still_open),
          joined(mid_session, closed_by_proxy)}},
        {Kind::replay_init, "plain init replayed", 0.03, {no_answer + genuine_intact}},
        {Kind::replay_hello, "fake-TLS ClientHello replayed", 0.03, {masked + genuine_intact}},
        {Kind::gateway_reset,
         "gateway resets mid-frame",
         0.03,
         {echo_then_closed, closed_by_proxy}},
        {Kind::gateway_stall, "gateway stalls", 0.03, {no_echo_gave_up}},
        {Kind::gateway_refuses, "gateway answers 302, 403", 0.03, {closed_by_proxy}},
        {Kind::gateway_closes, "gateway closes at accept", 0.03, {closed_by_proxy}},
    };
    return all;
}

// The reference points into the static table and stays valid for the whole program.
const KindInfo& info(Kind kind) {
    for (const KindInfo& entry : kinds())
        if (entry.kind == kind) return entry;
    throw std::logic_error("unknown session kind");
}

bool is_clean(Kind kind) {
    return kind == Kind::clean_dd || kind == Kind::clean_ee;
}

// Builds the list in two parts, a warm-up that holds every vanishing client and the rest. For
// 10000 sessions with a warm-up of 1000: 300 vanish, nine other faults of 300 each make 2700, and
// the remaining 7000 are clean, 1000 of them ee and 6000 dd. The warm-up is then 700 mixed
// sessions and the 300 vanishing ones, followed by 9000 more.
std::vector<Kind> plan_sessions(std::size_t count, std::size_t warm_up, std::uint64_t seed) {
    auto sessions_of = [&](Kind kind) {
        return static_cast<std::size_t>(std::lround(info(kind).share * static_cast<double>(count)));
    };
    // Never more than fit into the warm-up, which keeps the subtractions of unsigned numbers below
    // from wrapping round.
    const std::size_t vanishing = std::min(sessions_of(Kind::vanish), std::min(warm_up, count));
    std::vector<Kind> others;
    // Each kind is cut to the room still left, because shares that round up could otherwise add up
    // to more than the count.
    for (const KindInfo& entry : kinds())
        if (!is_clean(entry.kind) && entry.kind != Kind::vanish)
            others.insert(others.end(),
                          std::min(sessions_of(entry.kind), count - vanishing - others.size()),
                          entry.kind);
    // The clean sessions fill the rest, dd and ee in their shares' proportion.
    const double ee_part =
        info(Kind::clean_ee).share / (info(Kind::clean_ee).share + info(Kind::clean_dd).share);
    const std::size_t clean = count - vanishing - others.size();
    // 0.10 / (0.10 + 0.60) is one seventh, so 7000 clean sessions give 1000 for ee; dd takes the
    // remainder, and no session is lost to rounding.
    const auto ee = static_cast<std::size_t>(std::lround(ee_part * static_cast<double>(clean)));
    others.insert(others.end(), ee, Kind::clean_ee);
    others.insert(others.end(), clean - ee, Kind::clean_dd);
    std::mt19937_64 rng(seed);
    std::shuffle(others.begin(), others.end(), rng);
    // What the vanishing clients leave free of the warm-up is filled from the front of the
    // shuffled others, so the warm-up has the same mix of the other kinds.
    const auto head_end =
        others.begin() + static_cast<std::ptrdiff_t>(std::min(warm_up, count) - vanishing);
    std::vector<Kind> plan(others.begin(), head_end);
    plan.insert(plan.end(), vanishing, Kind::vanish);
    // Spreads the vanishing clients among the warm-up sessions only; the rest has been shuffled
    // already.
    std::shuffle(plan.begin(), plan.end(), rng);
    plan.insert(plan.end(), head_end, others.end());
    return plan;
}

// Takes over the connection and keeps it open; closing it would tell the proxy that the client is
// gone.
void SilentConnections::keep(std::size_t session, std::string stage, Connection connection) {
    std::lock_guard lock(mutex_);
    silent_.push_back({session, std::move(stage), std::move(connection)});
    last_kept_ = std::chrono::steady_clock::now();
}

std::size_t SilentConnections::size() const {
    std::lock_guard lock(mutex_);
    return silent_.size();
}

// Gives the final outcome by session index. The lock is held through the sleep, so keep() and
// size() would block meanwhile; call it when no session is running.
std::map<std::size_t, std::string> SilentConnections::settle_all(std::chrono::seconds silence) {
    std::lock_guard lock(mutex_);
    // Counted from the connection kept last, so every one of them has been silent for at least
    // this long.
    if (!silent_.empty()) std::this_thread::sleep_until(last_kept_ + silence);
    struct ClosedByProxy {
        bool operator()(TestClient& client) const { return client.wait_closed(0ms); }
        bool operator()(BlockingSocket& socket) const {
            // No value means that nothing has arrived, an empty one that the proxy has closed;
            // bytes that did arrive count as still open.
            const auto answer = socket.read_some(0ms);
            return answer && answer->empty();
        }
    };
    std::map<std::size_t, std::string> outcomes;
    for (Silent& entry : silent_)
        outcomes[entry.session] =
            joined(entry.stage,
                   std::visit(ClosedByProxy{}, entry.connection) ? closed_by_proxy : still_open);
    // Destroys the connections, which closes the client's side of each.
    silent_.clear();
    return outcomes;
}

// One session's client: its random choices and the steps the kinds share.
struct SessionPlayer::Run {
    const Targets& targets;
    SilentConnections& silent;
    std::size_t index;
    std::mt19937_64 rng;

    std::size_t uniform(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(rng);
    }

    // Mostly small, as MTProto messages are, sometimes up to 32 KiB, which spans
    // TLS records; always whole 4-byte words, as abridged packets need.
    Bytes payload() {
        // Draws 0 to 74 give 4 to 256 bytes, 75 to 94 give 260 to 4096, and 95 to 99 give 4100 to
        // 32768: shares of 75, 20 and 5 percent.
        const std::size_t draw = uniform(0, 99);
        const std::size_t words = draw < 75   ? uniform(1, 64)
                                  : draw < 95 ? uniform(65, 1024)
                                              : uniform(1025, 8192);
        return peers::random_bytes(words * 4);
    }

    Transport transport() {
        static constexpr Transport all[] = {Transport::abridged, Transport::intermediate,
                                            Transport::padded_intermediate};
        return all[uniform(0, 2)];
    }

    // The DCs that SoakPeers routes to the gateway without a fault script.
    std::int16_t clean_dc() { return uniform(0, 1) == 0 ? 2 : 4; }

    TestClient connect_dd(std::int16_t dc) {
        return TestClient::connect_dd(targets.dd_port, secret(), transport(), dc);
    }
    TestClient connect_ee() {
        return TestClient::connect_ee(targets.ee_port, secret(), targets.fake_tls_domain,
                                      transport(), clean_dc());
    }
    BlockingSocket connect_raw(std::uint16_t port) {
        return BlockingSocket::connect("127.0.0.1", port, 5s);
    }

    // One packet out and its echo back, compared byte for byte.
    std::string exchange(TestClient& client, Outcome& outcome) {
        // The comparison uses what send_packet() returns, not the payload drawn here.
        const Bytes sent = client.send_packet(payload());
        const auto echo = client.recv_packet(echo_limit);
        if (!echo) return client.closed_by_proxy() ? closed_by_proxy : "no echo within 10 s";
        if (echo->bytes != sent)
            return "echo differs (" + std::to_string(sent.size()) + " bytes sent, " +
                   std::to_string(echo->bytes.size()) + " back)";
        // Only bytes that came back unchanged are counted, so the total in the report is what was
        // really checked.
        outcome.bytes_checked += sent.size();
        return exact_echo;
    }

    // What a client that waits `limit` hears: nothing, the end, or bytes.
    static std::string listen(BlockingSocket& socket, std::chrono::milliseconds limit) {
        const auto answer = socket.read_some(limit);
        if (!answer) return no_answer;
        return answer->empty() ? closed_by_proxy : "answered";
    }

    void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 200))); }

    // Two to six exchanges with pauses between them. The first one that fails ends the session,
    // and its text becomes the outcome.
    Outcome clean(TestClient client) {
        Outcome outcome;
        const std::size_t exchanges = uniform(2, 6);
        for (std::size_t i = 0; i < exchanges; ++i) {
            outcome.text = exchange(client, outcome);
            if (outcome.text != exact_echo) return outcome;
            pause();
        }
        client.close();
        return outcome;
    }

    Outcome client_reset() {
        Outcome outcome;
        TestClient client = connect_dd(clean_dc());
        const std::string first = exchange(client, outcome);
        // The prefix makes the text differ from every expected outcome, so a failure before the
        // fault itself is not taken for the fault.
        if (first != exact_echo) return {joined("first exchange", first)};
        // Sent without waiting for the echo, so that the reset hits the proxy while data is under
        // way.
        client.send_packet(payload());
        client.reset();
        return {reset_sent};
    }

    // As many random bytes as an init has. The expected outcome is silence: an answer or a close
    // within the second that is checked counts as unexpected.
    Outcome garbage_init() {
        BlockingSocket socket = connect_raw(targets.dd_port);
        socket.write_all(peers::random_bytes(peers::init_size));
        return {listen(socket, silence_checked)};
    }

    Outcome slow_drip() {
        BlockingSocket socket = connect_raw(targets.dd_port);
        const Bytes init =
            peers::make_client_init(secret(), peers::tag_of(transport()), clean_dc()).bytes;
        const std::size_t seconds = uniform(drip_min_seconds, drip_max_seconds);
        for (std::size_t i = 0; i < seconds; ++i) {
            socket.write_all(ByteView(init).subspan(i, 1));
            // Does two things at once: it notices an early answer or close, and its wait of one
            // second sets the pace of the drip.
            const std::string heard = listen(socket, 1s);
            if (heard != no_answer) return {heard + " after " + std::to_string(i + 1) + " bytes"};
        }
        return {gave_up};
    }

    // Half stop within the init, half after their first exchange; the proxy
    // hears nothing more from either until the end.
    Outcome vanish() {
        if (uniform(0, 1) == 0) {
            BlockingSocket socket = connect_raw(targets.dd_port);
            const Bytes init =
                peers::make_client_init(secret(), peers::tag_of(transport()), clean_dc()).bytes;
            // At least one byte and at most one short of the whole, so the init is never complete.
            socket.write_all(ByteView(init).first(uniform(1, peers::init_size - 1)));
            silent.keep(index, mid_init, std::move(socket));
            // Provisional: SoakRun::run() overwrites it with the result of settle_all(), for
            // example "mid-init: closed by proxy".
            return {mid_init};
        }
        Outcome outcome;
        TestClient client = connect_dd(clean_dc());
        const std::string first = exchange(client, outcome);
        if (first != exact_echo) return {joined("first exchange", first)};
        silent.keep(index, mid_session, std::move(client));
        return {mid_session};
    }

    // The replay comes while the genuine session is still open, which must go on unharmed.
    Outcome replay(TestClient genuine, std::uint16_t port, const Bytes& captured,
                   std::string (Run::*hear)(BlockingSocket&)) {
        Outcome outcome;
        // A finished exchange shows that the proxy has taken in the captured bytes once already,
        // so what follows is truly a replay.
        const std::string before = exchange(genuine, outcome);
        if (before != exact_echo) return {joined("genuine", before)};
        BlockingSocket replayed = connect_raw(port);
        replayed.write_all(captured);
        // The step passed in decides what counts as the right answer: silence for a plain init,
        // the masking site's words for a ClientHello.
        const std::string heard = (this->*hear)(replayed);
        replayed.close();
        const std::string after = exchange(genuine, outcome);
        if (after != exact_echo) return {joined("genuine after the replay", after)};
        genuine.close();
        // Gives for example "no answer, genuine intact"; the second half is added only if the
        // genuine session still echoes exactly.
        return {heard + genuine_intact};
    }

    std::string hear_nothing(BlockingSocket& socket) { return listen(socket, silence_checked); }

    // A replayed ClientHello goes to the masking site, which answers with its own words.
    std::string hear_masking_site(BlockingSocket& socket) {
        const Bytes answer = socket.read_until_closed(close_limit);
        // The whole answer must match to the byte; an answer that is cut short or has something
        // added is reported as "answered".
        if (answer == peers::to_bytes(targets.masking_answer)) return masked;
        return answer.empty() ? "closed without answer" : "answered";
    }

    Outcome replay_init() {
        TestClient genuine = connect_dd(clean_dc());
        // Copied before the client is moved into replay(), after which it must not be used here.
        const Bytes captured = genuine.init();
        return replay(std::move(genuine), targets.dd_port, captured, &Run::hear_nothing);
    }

    Outcome replay_hello() {
        TestClient genuine = connect_ee();
        const Bytes captured = genuine.client_hello();
        return replay(std::move(genuine), targets.ee_port, captured, &Run::hear_masking_site);
    }

    // The gateway echoes the first packet, then breaks off in the middle of the next frame.
    Outcome gateway_reset() {
        Outcome outcome;
        TestClient client = connect_dd(gateway_reset_dc);
        const std::string first = exchange(client, outcome);
        // The break may show itself already in the first exchange, so a close is accepted there as
        // well as an echo; anything else is returned as an unexpected outcome.
        if (first != exact_echo && first != closed_by_proxy) return {first};
        if (!client.wait_closed(close_limit)) return {"not closed within 10 s"};
        return {first == exact_echo ? echo_then_closed : closed_by_proxy};
    }

    // An echo, or a close by the proxy within the two seconds, is unexpected: the client must be
    // the one who gives up.
    Outcome gateway_stall() {
        TestClient client = connect_dd(gateway_stall_dc);
        client.send_packet(payload());
        if (client.recv_packet(stall_patience)) return {"echoed"};
        return {client.closed_by_proxy() ? closed_by_proxy : no_echo_gave_up};
    }

    // The proxy has nowhere to carry the session and must end it.
    Outcome gateway_unreachable(std::int16_t dc) {
        TestClient client = connect_dd(dc);
        client.send_packet(payload());
        return {client.wait_closed(close_limit) ? closed_by_proxy : "not closed within 10 s"};
    }

    Outcome play(Kind kind) {
        switch (kind) {
            case Kind::clean_dd:
                return clean(connect_dd(clean_dc()));
            case Kind::clean_ee:
                return clean(connect_ee());
            case Kind::client_reset:
                return client_reset();
            case Kind::garbage_init:
                return garbage_init();
            case Kind::slow_drip:
                return slow_drip();
            case Kind::vanish:
                return vanish();
            case Kind::replay_init:
                return replay_init();
            case Kind::replay_hello:
                return replay_hello();
            case Kind::gateway_reset:
                return gateway_reset();
            case Kind::gateway_stall:
                return gateway_stall();
            case Kind::gateway_refuses:
                return gateway_unreachable(gateway_refusing_dc);
            case Kind::gateway_closes:
                return gateway_unreachable(gateway_closing_dc);
        }
        // Reached only by a value outside the enumeration; play() below turns it into an error
        // outcome.
        throw std::logic_error("unknown session kind");
    }
};

Outcome SessionPlayer::play(Kind kind, std::size_t index) const {
    // Multiplying by an odd number modulo 2^64 keeps different indexes different, so no two
    // sessions of a run start from the same generator state. Session 0 uses the seed itself.
    Run run{targets_, silent_, index, std::mt19937_64(seed_ ^ (index * 0x9E3779B97F4A7C15ULL))};
    try {
        return run.play(kind);
    } catch (const std::exception& error) {
        // An exception that left a worker thread would end the whole program; as a text that no
        // kind expects, it becomes one unexpected session in the tally.
        return {std::string("error: ") + error.what()};
    }
}

}  // namespace quillmoor::bench
