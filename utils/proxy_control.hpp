// Running the proxy engine on the tray's "proxy" thread: a new engine for each
// start, built from the settings of that moment; start, stop and restart; listen
// failures turned into a message for the user.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "default_config.hpp"
#include "diagnostics.hpp"
#include "engine.hpp"
#include "workers.hpp"

namespace quillmoor {

// Shows one message text to the user; the tray queues its error box.
using ShowError = std::function<void(const std::string& text)>;

// The engine's settings record for the tray's settings. Nothing, with the reason logged,
// when `dc_ip` does not parse.
std::optional<ProxyConfig> proxy_config_from(const TraySettings& cfg);

class ProxyControl {
public:
    struct Options {
        // Everything of each engine but its settings record, which each start brings.
        EngineSettings engine;
        std::chrono::milliseconds stop_timeout{5000};
        std::chrono::milliseconds restart_pause{1000};
        // Where the page that explains a listen failure is opened.
        UrlOpener open_page = open_in_browser;
    };

    // Messages for the user come in the language in force of `texts`.
    ProxyControl(const InterfaceTexts& texts, Options options);
    // Stops a running engine and joins every engine thread.
    ~ProxyControl();
    ProxyControl(const ProxyControl&) = delete;
    ProxyControl& operator=(const ProxyControl&) = delete;

    // Starts an engine on a new "proxy" thread unless one is running. A bad `dc_ip`
    // is reported through `on_error` on the caller's thread; listen failures are
    // reported through it from the proxy thread.
    void start(const TraySettings& cfg, const ShowError& on_error);
    // Stops the engine and waits for its thread, at most the stop timeout; a thread
    // that takes longer is joined by the destructor.
    void stop();
    // Stop, a pause, start; blocks for all three. Start, stop and restart requests
    // from different threads run one after another, never interleaved.
    void restart(const TraySettings& cfg, const ShowError& on_error);

    // The Cloudflare-proxied domains of the running engine, or, before it has any,
    // the built-in ones.
    std::vector<std::string> cfproxy_domains() const;
    // The counts of every engine started here, as they stand.
    Stats stats() const { return stats_; }
    // Why the engine is not running when its last start failed or it ended with an error, in
    // a few words; nothing while it runs, before the first start and after a stop.
    std::optional<std::string> failure() const;

private:
    // Set by the engine's thread as its last step.
    class Finished {
    public:
        void set();
        // True once set, waiting at most `timeout`.
        bool wait_for(std::chrono::milliseconds timeout);

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool set_ = false;
    };

    struct Run {
        std::shared_ptr<Engine> engine;
        // Made before the thread starts, so that a stop in its first moment is not lost.
        std::shared_ptr<StopEvent> stop;
        std::shared_ptr<Finished> finished;

        bool alive() const;
    };

    std::optional<std::string> start_locked(const TraySettings& cfg, const ShowError& on_error);
    void stop_locked();
    // A new state of the engine, failed with `failure` or not; returns its number.
    std::uint64_t new_state(std::optional<std::string> failure = std::nullopt);
    // `summary` as the failure of state `state`, unless a newer one began since: an engine
    // that outlived its stop cannot mark a later one failed.
    void fail(std::uint64_t state, std::string summary);

    const InterfaceTexts& texts_;
    const Options options_;
    // Never reset: each engine goes on counting where the one before stopped.
    Stats stats_;
    // Held for each whole start, stop and restart.
    mutable std::mutex mutex_;
    std::optional<Run> run_;
    // Apart from `mutex_`: the engine's thread sets it while a stop may hold `mutex_`.
    mutable std::mutex failure_mutex_;
    std::uint64_t state_ = 0;
    std::optional<std::string> failure_;
    // Last: its threads use the members above.
    Workers threads_;
};

}  // namespace quillmoor
