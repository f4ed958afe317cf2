// The sessions of the fault-injection soak: what each kind of client does to
// the proxy, what it may see in return, and the connections vanished clients
// leave open until the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "blocking_socket.hpp"
#include "test_client.hpp"

namespace quillmoor::bench {

enum class Kind {
    clean_dd,         // unfaulted, plain "dd" proxy
    clean_ee,         // unfaulted, fake-TLS "ee" proxy
    client_reset,     // resets the connection while a packet is on its way
    garbage_init,     // 64 random bytes in place of the init
    slow_drip,        // the init one byte a second, given up after a few seconds
    vanish,           // goes silent and keeps the connection open until the end
    replay_init,      // a captured plain init sent again on a new connection
    replay_hello,     // a captured fake-TLS ClientHello sent again
    gateway_reset,    // the gateway resets the connection in the middle of a frame
    gateway_stall,    // the gateway stops answering after the upgrade
    gateway_refuses,  // the gateway answers the upgrade with 302, then 403
    gateway_closes,   // the gateway's address closes every connection at once
};

// DCs 2 and 4 reach the working gateway. Each gateway fault has a DC of its own
// with no built-in fallback address, so that a failed gateway ends the session
// instead of sending the proxy on to Telegram's real addresses.
inline constexpr std::int16_t gateway_reset_dc = 6;
inline constexpr std::int16_t gateway_stall_dc = 7;
inline constexpr std::int16_t gateway_refusing_dc = 8;
inline constexpr std::int16_t gateway_closing_dc = 9;

struct KindInfo {
    Kind kind;
    const char* name;
    double share;                    // of all sessions
    std::set<std::string> expected;  // outcomes that are no failure
};

const std::vector<KindInfo>& kinds();
const KindInfo& info(Kind kind);
bool is_clean(Kind kind);

// The kind of each session, in a shuffled order that holds every kind's share.
// Every vanishing client comes among the first `warm_up` sessions, so that the
// proxy holds them all from the end of warm-up to the end of the soak.
std::vector<Kind> plan_sessions(std::size_t count, std::size_t warm_up, std::uint64_t seed);

// Where the sessions go.
struct Targets {
    std::uint16_t dd_port = 0;
    std::uint16_t ee_port = 0;
    std::string fake_tls_domain;
    std::string masking_answer;  // what the masking site sends to whoever reaches it
};

// What a session saw, in a word; clean sessions also count the bytes they checked.
struct Outcome {
    std::string text;
    std::uint64_t bytes_checked = 0;
};

// Connections of vanished clients: silent, open until `settle_all` at the end.
class SilentConnections {
public:
    // A client after its init, or a bare socket that sent only the start of one.
    using Connection = std::variant<peers::TestClient, peers::BlockingSocket>;

    void keep(std::size_t session, std::string stage, Connection connection);
    std::size_t size() const;
    // Once the youngest has been silent for `silence`: the outcome of each (whether
    // the proxy closed it meanwhile), by session; closes them all.
    std::map<std::size_t, std::string> settle_all(std::chrono::seconds silence);

private:
    struct Silent {
        std::size_t session;
        std::string stage;
        Connection connection;
    };
    mutable std::mutex mutex_;
    std::vector<Silent> silent_;
    std::chrono::steady_clock::time_point last_kept_;
};

class SessionPlayer {
public:
    SessionPlayer(Targets targets, SilentConnections& silent, std::uint64_t seed)
        : targets_(std::move(targets)), silent_(silent), seed_(seed) {}

    // Plays session `index`; never throws: a failure is its outcome.
    Outcome play(Kind kind, std::size_t index) const;

private:
    struct Run;
    Targets targets_;
    SilentConnections& silent_;
    std::uint64_t seed_;
};

}  // namespace quillmoor::bench
