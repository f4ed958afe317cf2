/*
 * Keeps upgraded WebSocket connections waiting per key, so that a session can take one from a
 * queue instead of connecting. get() does not wait: it pops the oldest usable entry or returns
 * null, and either way asks for a refill of the same key in the background. A refill starts the
 * missing attempts in parallel and collects them through Attempts; the two public pools differ in
 * their keys and in the connector they hand to Queues. The queues carry no lock, so their users
 * have to run on the engine's loop. Connectors and coroutines point back into the pool and must
 * not outlive it.
 */
#include "pool.hpp"

#include "async_condition.hpp"
#include "engine.hpp"
#include "logging.hpp"
#include "stats.hpp"

#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmoor {

namespace {

using GatewayKey = std::pair<int, bool>;
using WorkerKey = std::pair<int, std::string>;

// How the two pools differ in their counters and log lines.
template <typename Key>
struct PoolTraits;

template <>
struct PoolTraits<GatewayKey> {
    static constexpr const char* NAME = "WS pool";
    static constexpr double MAX_AGE = WsPool::WS_POOL_MAX_AGE;
    static constexpr Counter Stats::*HITS = &Stats::pool_hits;
    static constexpr Counter Stats::*MISSES = &Stats::pool_misses;
    static std::string label(const GatewayKey& key) {
        // The key {2, true} is logged as "2m" and {2, false} as "2".
        return std::to_string(key.first) + (key.second ? "m" : "");
    }
};

template <>
struct PoolTraits<WorkerKey> {
    static constexpr const char* NAME = "CF worker pool";
    static constexpr double MAX_AGE = CfWorkerPool::WS_POOL_MAX_AGE;
    static constexpr Counter Stats::*HITS = &Stats::cf_pool_hits;
    static constexpr Counter Stats::*MISSES = &Stats::cf_pool_misses;
    // The domain half of the key is left out, so the queues of two domains for one DC log the same
    // label.
    static std::string label(const WorkerKey& key) { return std::to_string(key.first); }
};

// The results of one refill's parallel attempts, taken in the order the
// attempts started, whatever order they finish in.
class Attempts {
public:
    Attempts(const asio::any_io_executor& executor, std::size_t count)
        : results_(count), finished_(executor) {}

    // Has to be called for a failed attempt too, with null: an entry that stays empty would keep
    // take() waiting for it.
    void finish(std::size_t index, std::unique_ptr<RawWebSocket> ws) {
        results_[index] = std::move(ws);
        finished_.notify_all();
    }

    asio::awaitable<std::unique_ptr<RawWebSocket>> take(std::size_t index) {
        // The condition is shared by all indexes, so a wake-up may belong to another attempt and
        // the entry is tested again. If attempt 1 ends before attempt 0, take(0) keeps waiting,
        // and take(1) later returns without waiting.
        while (!results_[index])
            co_await finished_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // The entry stays set but holds null after the move, so each index is meant to be taken
        // once.
        co_return std::move(*results_[index]);
    }

private:
    std::vector<std::optional<std::unique_ptr<RawWebSocket>>> results_;  // empty while running
    AsyncCondition finished_;
};

// Shares ownership of `attempts`, because a cancelled refill can end while its attempts are still
// running and about to store their results.
asio::awaitable<void> run_attempt(std::shared_ptr<Attempts> attempts, std::size_t index,
                                  asio::awaitable<std::unique_ptr<RawWebSocket>> attempt) {
    std::unique_ptr<RawWebSocket> ws;
    try {
        ws = co_await std::move(attempt);
    } catch (const std::exception&) {
        // A failed attempt only leaves the queue one short; the next get refills it.
    }
    // Stands after the try block so that success and failure both report; `ws` is still null after
    // a failure.
    attempts->finish(index, std::move(ws));
}

// The strings are taken by value because the coroutine outlives the connector call that made it.
// Null means that each name was refused in a way that allows a next one, or that there were no
// names.
asio::awaitable<std::unique_ptr<RawWebSocket>> open_gateway(const Engine& engine,
                                                            std::string target_ip,
                                                            std::vector<std::string> domains,
                                                            std::optional<std::string> sni) {
    for (const std::string& domain : domains) {
        try {
            co_return co_await RawWebSocket::connect(target_ip, domain,
                                                     engine.timeouts().pool_connect, "/apiws", sni,
                                                     engine.socket_tuning());
        } catch (const WsHandshakeError& refused) {
            // Just a handshake refusal can lead to the next name. Timeouts and socket errors are
            // not caught here and end the attempt at once, as they concern the address that all
            // the names share.
            const auto outcome = refused.is_redirect() ? Outcome::redirected : Outcome::refused;
            if (!tries_next_name(outcome, Connector::pool)) throw;
        }
    }
    co_return nullptr;
}

// application/x-www-form-urlencoded: unreserved characters stay, a blank
// becomes '+', every other byte is percent-encoded.
std::string form_encode(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    // The bytes are read as unsigned, since a negative char would index HEX out of bounds. For
    // example ':' is 0x3A and gives "%3A", from HEX[3] and HEX[10].
    for (const unsigned char c : text) {
        const bool unreserved = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0x0F];
        }
    }
    return encoded;
}

}  // namespace

namespace pool_detail {

template <typename Key>
Queues<Key>::Queues(Engine& engine) : engine_(engine), background_(engine.loop().get_executor()) {}

template <typename Key>
std::unique_ptr<RawWebSocket> Queues<Key>::get(const Key& key, Connector connect) {
    using Traits = PoolTraits<Key>;
    // Creates an empty queue for a key not seen before, which then counts as a miss.
    auto& queue = idle_[key];
    const double now = engine_.now();
    while (!queue.empty()) {
        PooledSocket entry = std::move(queue.front());
        queue.pop_front();
        const double age = now - entry.since;
        // An entry exactly MAX_AGE old still passes. With a limit of 120 s, entries aged 130 s and
        // 40 s give one close and then a hit on the second.
        if (age > Traits::MAX_AGE || entry.ws->is_closed() || entry.ws->peer_gone()) {
            close_quietly(std::move(entry.ws));
            continue;
        }
        ++(engine_.stats().*Traits::HITS);
        engine_log().debug("{} hit DC{} (age={:.1f}s, left={})", Traits::NAME, Traits::label(key),
                           age, queue.size());
        // The entry has already left the queue, so the refill counts it as missing and replaces
        // it.
        schedule_refill(key, std::move(connect));
        return std::move(entry.ws);
    }
    ++(engine_.stats().*Traits::MISSES);
    schedule_refill(key, std::move(connect));
    return nullptr;
}

template <typename Key>
void Queues<Key>::schedule_refill(const Key& key, Connector connect) {
    // The key is marked before the coroutine is spawned, so a burst of get() calls starts one
    // refill. While it runs, the connector of a later call is dropped, even if it names other
    // addresses.
    if (!refilling_.insert(key).second) return;
    background_.spawn(refill(key, std::move(connect)));
}

template <typename Key>
asio::awaitable<void> Queues<Key>::shut_down() {
    // The refills have to be over before the queues are walked, or one could add a connection
    // during the loop or after it. The second wait is for the closes that the loop spawns.
    background_.cancel_all();
    co_await background_.wait_all();
    for (auto& [key, queue] : idle_)
        for (PooledSocket& entry : queue) close_quietly(std::move(entry.ws));
    idle_.clear();
    co_await background_.wait_all();
}

// Key and connector are held by value in this coroutine, so the references fill() takes stay valid
// across its suspensions.
template <typename Key>
asio::awaitable<void> Queues<Key>::refill(Key key, Connector connect) {
    try {
        co_await fill(key, connect);
    } catch (const std::exception&) {
        // Cancelled at shutdown, or out of memory: the queue just stays short.
    }
    // Reached after an exception as well; a key left in the set would block later refills for it.
    refilling_.erase(key);
}

template <typename Key>
asio::awaitable<void> Queues<Key>::fill(const Key& key, const Connector& connect) {
    // Computed signed: a queue holding more than pool_size gives a negative number here, where an
    // unsigned one would wrap to a huge count.
    const auto needed = static_cast<std::ptrdiff_t>(engine_.config().pool_size) -
                        static_cast<std::ptrdiff_t>(idle_[key].size());
    if (needed <= 0) co_return;

    const auto count = static_cast<std::size_t>(needed);
    auto attempts = std::make_shared<Attempts>(engine_.loop().get_executor(), count);
    for (std::size_t i = 0; i < count; ++i) background_.spawn(run_attempt(attempts, i, connect()));
    // All attempts are already running, so waiting for them in order costs about the time of the
    // slowest, not the sum. The age of a connection counts from here, when it is queued.
    for (std::size_t i = 0; i < count; ++i) {
        auto ws = co_await attempts->take(i);
        if (ws) idle_[key].push_back({std::move(ws), engine_.now()});
    }
    engine_log().debug("{} refilled DC{}: {} ready", PoolTraits<Key>::NAME,
                       PoolTraits<Key>::label(key), idle_[key].size());
}

template <typename Key>
void Queues<Key>::close_quietly(std::unique_ptr<RawWebSocket> ws) {
    // The socket and limit are parameters, not captures: parameters move into the coroutine's
    // frame, while captures would die with this temporary lambda.
    background_.spawn([](std::unique_ptr<RawWebSocket> ws, Seconds limit) -> asio::awaitable<void> {
        co_await ws->close(limit);
    }(std::move(ws), engine_.timeouts().close));
}

// The member templates are defined in this file, so the two key types in use are instantiated
// here; another key type would need its own line and its own PoolTraits.
template class Queues<GatewayKey>;
template class Queues<WorkerKey>;

}  // namespace pool_detail

std::unique_ptr<RawWebSocket> WsPool::get(int dc, bool is_media, const std::string& target_ip,
                                          const std::vector<std::string>& domains) {
    return queues_.get({dc, is_media}, gateway_connector(target_ip, domains));
}

void WsPool::warmup() {
    const auto& redirects = engine_.config().dc_redirects;
    for (const auto& [dc, address] : redirects) {
        // An empty address gives nothing to connect to, so neither of the DC's two queues is
        // filled.
        if (address.empty()) continue;
        for (const bool is_media : {false, true})
            queues_.schedule_refill({dc, is_media},
                                    gateway_connector(address, ws_domains(dc, is_media)));
    }
    engine_log().info("WS pool warmup started for {} DC(s)", redirects.size());
}

pool_detail::Queues<WsPool::Key>::Connector WsPool::gateway_connector(
    std::string target_ip, std::vector<std::string> domains) {
    // Copies the strings because the refill calls this after get() has returned. It may be called
    // several times, once for each missing connection.
    return [this, target_ip = std::move(target_ip), domains = std::move(domains)] {
        // Decided per attempt, when it is made: fronting may switch on or off
        // between a get and its refill.
        std::optional<std::string> sni;
        if (engine_.routing().fronting(engine_.now())) sni = std::string(FRONTING_HOST);
        return open_gateway(engine_, target_ip, domains, std::move(sni));
    };
}

std::unique_ptr<RawWebSocket> CfWorkerPool::get(int dc, const std::string& worker_domain,
                                                const std::string& fallback_dst) {
    return queues_.get({dc, worker_domain},
                       worker_connector(worker_domain, worker_path(fallback_dst, dc)));
}

void CfWorkerPool::warmup() {
    const ProxyConfig& config = engine_.config();
    // The DCs without a gateway address always take the fallback way.
    std::vector<std::pair<int, std::string>> fallback_dcs;
    for (const auto& [dc, address] : engine_.endpoints().dc_addresses)
        if (!config.dc_redirects.contains(dc)) fallback_dcs.emplace_back(dc, address);
    // Without a DC to serve or a domain to serve it through, there is no key to fill.
    if (fallback_dcs.empty() || config.cfproxy_worker_domains.empty()) return;

    // Each domain gets a queue for each DC: 2 domains and 3 DCs start 6 refills, while the log
    // line counts 3.
    for (const std::string& worker_domain : config.cfproxy_worker_domains)
        for (const auto& [dc, address] : fallback_dcs)
            queues_.schedule_refill({dc, worker_domain},
                                    worker_connector(worker_domain, worker_path(address, dc)));
    engine_log().info("CF worker pool warmup started for {} DC(s)", fallback_dcs.size());
}

pool_detail::Queues<CfWorkerPool::Key>::Connector CfWorkerPool::worker_connector(
    std::string worker_domain, std::string path) {
    return [this, worker_domain = std::move(worker_domain), path = std::move(path)] {
        // The Worker's domain is both the host to connect to and the name it must prove; no other
        // server name is sent.
        return RawWebSocket::connect(worker_domain, worker_domain, engine_.timeouts().pool_connect,
                                     path, std::nullopt, engine_.socket_tuning());
    };
}

// Just the address is encoded, as the number needs none: "a:b" and 2 give "/apiws?dst=a%3Ab&dc=2".
std::string worker_path(const std::string& fallback_dst, int dc) {
    return "/apiws?dst=" + form_encode(fallback_dst) + "&dc=" + std::to_string(dc);
}

}  // namespace quillmoor
