/*
 * Runs each engine on a worker thread and keeps two separately locked records: the current run
 * behind `mutex_`, the last failure behind `failure_mutex_`. A start makes an engine, a stop event
 * and a finished flag, which the run and its thread share; a stop sets the event and waits on the
 * flag. Each start and stop takes a new state number, which tells a thread that ends late from the
 * current one. Messages about bad settings travel back as return values, so that the public calls
 * can show them once the lock is free.
 */
#include "proxy_control.hpp"

#include <thread>

#include "errors.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"

namespace quillmoor {

namespace {

using namespace std::chrono_literals;

// The message box comes after the lock is released, so that a stop never waits for
// the user to close it.
void report(const std::optional<std::string>& message, const ShowError& on_error) {
    if (message && on_error) on_error(*message);
}

// Runs the engine until it stops; what to tell the user when it ends with an error.
std::optional<ListenDiagnosis> run_engine(Engine& engine, StopEvent& stop,
                                          const InterfaceTexts& texts, const UrlOpener& open_page) {
    // The exception becomes a value here, so that the thread goes on to record the failure and set
    // its flag.
    try {
        engine.run(stop);
        return std::nullopt;
    } catch (const std::exception& error) {
        tray_log().error("Proxy thread crashed: {}", describe(error));
        return diagnose_listen_error(error, texts, open_page);
    }
}

}  // namespace

std::optional<ProxyConfig> proxy_config_from(const TraySettings& cfg) {
    ProxyChoices choices;
    choices.port = cfg.port;
    choices.host = cfg.host;
    choices.secret = cfg.secret;
    choices.dc_ip = cfg.dc_ip;
    choices.buf_kb = cfg.buf_kb;
    choices.pool_size = cfg.pool_size;
    choices.cfproxy = cfg.cfproxy;
    choices.cfproxy_domains = cfg.cfproxy_user_domain;
    choices.cfproxy_worker_domains = cfg.cfproxy_worker_domain;
    try {
        return build_proxy_config(choices);
    } catch (const DcIpError& error) {
        tray_log().error("Bad config dc_ip: {}", error.what());
        return std::nullopt;
    }
}

void ProxyControl::Finished::set() {
    {
        // The flag changes under the mutex, or a waiter between its test and its sleep could miss
        // the notification.
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool ProxyControl::Finished::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before any waiting: a flag set earlier returns at once, and a
    // timeout of 0 ms makes this a plain query, as alive() uses it.
    return changed_.wait_for(lock, timeout, [this] { return set_; });
}

bool ProxyControl::Run::alive() const {
    return !finished->wait_for(0ms);
}

ProxyControl::ProxyControl(const InterfaceTexts& texts, Options options)
    : texts_(texts), options_(std::move(options)) {}

ProxyControl::~ProxyControl() {
    std::lock_guard lock(mutex_);
    if (run_) stop_locked();
}

// Returns the message for the user when no thread was started because of the settings.
std::optional<std::string> ProxyControl::start_locked(const TraySettings& cfg,
                                                      const ShowError& on_error) {
    // A run whose engine ended by itself is still in `run_`; it counts as not alive, and the
    // assignment below replaces it.
    if (run_ && run_->alive()) {
        tray_log().info("Proxy already running");
        return std::nullopt;
    }
    std::optional<ProxyConfig> config = proxy_config_from(cfg);
    if (!config) {
        new_state(texts_.t("state.dc_config"));
        return texts_.t("error.dc_config");
    }
    const std::uint64_t state = new_state();
    // Secret, host and port are read before `config` is moved into the engine's settings below.
    mask_secret_in_log(config->secret);
    tray_log().info("Starting proxy on {}:{} ...", config->host, config->port);

    EngineSettings settings = options_.engine;
    settings.config = std::move(*config);
    auto engine = std::make_shared<Engine>(std::move(settings), stats_);
    auto stop = std::make_shared<StopEvent>();
    auto finished = std::make_shared<Finished>();
    run_ = Run{engine, stop, finished};
    threads_.start("proxy", [this, engine, stop, on_error, open_page = options_.open_page, finished,
                             state](std::stop_token token) mutable {
        // Links the worker's stop request to the engine's own event; if the request came before
        // this line, the callback runs at once.
        const std::stop_callback stop_engine(token, [&stop] { stop->set(); });
        const auto diagnosis = run_engine(*engine, *stop, texts_, open_page);
        engine.reset();
        if (diagnosis) {
            // The state first: whoever is told of the failure finds it in force.
            fail(state, diagnosis->summary);
            report(diagnosis->message, on_error);
            if (diagnosis->action) diagnosis->action();
        }
        finished->set();
    });
    return std::nullopt;
}

std::uint64_t ProxyControl::new_state(std::optional<std::string> failure) {
    std::lock_guard lock(failure_mutex_);
    failure_ = std::move(failure);
    return ++state_;
}

void ProxyControl::fail(std::uint64_t state, std::string summary) {
    std::lock_guard lock(failure_mutex_);
    // With state 1 for a start, 2 for its stop and 3 for the next start, a late failure of state 1
    // no longer matches and is dropped.
    if (state == state_) failure_ = std::move(summary);
}

std::optional<std::string> ProxyControl::failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

void ProxyControl::stop_locked() {
    // The new state comes before the stop event, so that an error the engine ends with while
    // stopping is not kept as a failure.
    new_state();
    if (run_) {
        run_->stop->set();
        if (!run_->finished->wait_for(options_.stop_timeout))
            tray_log().warn("Proxy thread did not stop within timeout; port may still be in use");
    }
    run_.reset();
    tray_log().info("Proxy stopped");
}

void ProxyControl::start(const TraySettings& cfg, const ShowError& on_error) {
    std::unique_lock lock(mutex_);
    const auto message = start_locked(cfg, on_error);
    lock.unlock();
    report(message, on_error);
}

void ProxyControl::stop() {
    std::lock_guard lock(mutex_);
    stop_locked();
}

void ProxyControl::restart(const TraySettings& cfg, const ShowError& on_error) {
    std::unique_lock lock(mutex_);
    tray_log().info("Restarting proxy...");
    stop_locked();
    // The lock stays held through the pause, so no other start can slip in between. Bad settings
    // are noticed after the stop, and leave the engine stopped.
    std::this_thread::sleep_for(options_.restart_pause);
    const auto message = start_locked(cfg, on_error);
    lock.unlock();
    report(message, on_error);
}

std::vector<std::string> ProxyControl::cfproxy_domains() const {
    std::vector<std::string> domains;
    {
        std::lock_guard lock(mutex_);
        // An engine that has only just started has loaded no list yet.
        if (run_) domains = run_->engine->balancer().domains();
    }
    return domains.empty() ? CFPROXY_DEFAULT_DOMAINS : domains;
}

}  // namespace quillmoor
