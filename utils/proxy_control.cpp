#include "proxy_control.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config.hpp"
#include "diagnostics.hpp"
#include "errors.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"
#include "server.hpp"

namespace quillmoor {

namespace {

using namespace std::chrono_literals;

constexpr auto STOP_TIMEOUT = 5s;
constexpr auto RESTART_PAUSE = 1s;

struct ProxyThread {
    // Made before the thread starts, so that a stop in its first moment is not lost.
    std::shared_ptr<StopEvent> stop;
    std::shared_future<void> finished;

    bool alive() const { return finished.wait_for(0s) != std::future_status::ready; }
};

// Held for each whole start, stop and restart.
std::mutex control_mutex;
std::optional<ProxyThread> _proxy_thread;

spdlog::logger& tray_log() {
    return get_logger(TRAY_LOGGER);
}

const TrayConfig& raw_setting(const TrayConfig& cfg, const char* key) {
    const auto found = cfg.find(key);
    return found != cfg.end() ? *found : DEFAULT_CONFIG().at(key);
}

// Returns the message for the user when no thread was started because of the settings.
std::optional<std::string> start_locked(const TrayConfig& cfg, const ShowError& on_error) {
    if (_proxy_thread && _proxy_thread->alive()) {
        tray_log().info("Proxy already running");
        return std::nullopt;
    }
    if (!apply_proxy_config(cfg)) return t("error.dc_config");
    mask_secret_in_log(proxy_config.secret);
    tray_log().info("Starting proxy on {}:{} ...", proxy_config.host, proxy_config.port);

    auto stop = std::make_shared<StopEvent>();
    std::promise<void> done;
    _proxy_thread = ProxyThread{stop, done.get_future().share()};
    // Detached: like every tray thread but the main one, it must not hold the process.
    std::thread([stop, on_error, done = std::move(done)]() mutable {
        pthread_setname_np(pthread_self(), "proxy");
        _run_proxy_thread(*stop, on_error);
        done.set_value_at_thread_exit();
    }).detach();
    return std::nullopt;
}

void stop_locked() {
    if (_proxy_thread) {
        _proxy_thread->stop->set();
        if (_proxy_thread->finished.wait_for(STOP_TIMEOUT) != std::future_status::ready)
            tray_log().warn("Proxy thread did not stop within timeout; port may still be in use");
    }
    _proxy_thread.reset();
    tray_log().info("Proxy stopped");
}

// The message box comes after the lock is released, so that a stop never waits for
// the user to close it.
void report(const std::optional<std::string>& message, const ShowError& on_error) {
    if (message && on_error) on_error(*message);
}

}  // namespace

bool apply_proxy_config(const TrayConfig& cfg) {
    std::map<int, std::string> dc_redirects;
    try {
        dc_redirects = parse_dc_ip_list(setting<std::vector<std::string>>(cfg, "dc_ip"));
    } catch (const DcIpError& error) {
        tray_log().error("Bad config dc_ip: {}", error.what());
        return false;
    }
    auto& c = proxy_config;
    c.port = setting<int>(cfg, "port");
    c.host = setting<std::string>(cfg, "host");
    c.secret = setting<std::string>(cfg, "secret");
    c.dc_redirects = std::move(dc_redirects);
    c.buffer_size = std::max(4, setting<int>(cfg, "buf_kb")) * 1024;
    c.pool_size = std::max(0, setting<int>(cfg, "pool_size"));
    c.fallback_cfproxy = setting<bool>(cfg, "cfproxy");
    c.cfproxy_user_domains =
        coerce_domain_list(nlohmann::json(raw_setting(cfg, "cfproxy_user_domain")));
    c.cfproxy_worker_domains =
        coerce_domain_list(nlohmann::json(raw_setting(cfg, "cfproxy_worker_domain")));
    return true;
}

void start_proxy(const TrayConfig& cfg, ShowError on_error) {
    std::unique_lock lock(control_mutex);
    const auto message = start_locked(cfg, on_error);
    lock.unlock();
    report(message, on_error);
}

void stop_proxy() {
    std::lock_guard lock(control_mutex);
    stop_locked();
}

void restart_proxy(const TrayConfig& cfg, ShowError on_error) {
    std::unique_lock lock(control_mutex);
    tray_log().info("Restarting proxy...");
    stop_locked();
    std::this_thread::sleep_for(RESTART_PAUSE);
    const auto message = start_locked(cfg, on_error);
    lock.unlock();
    report(message, on_error);
}

void _run_proxy_thread(StopEvent& stop, const ShowError& show_error) {
    try {
        run_proxy(&stop);
    } catch (const std::exception& error) {
        tray_log().error("Proxy thread crashed: {}", describe(error));
        const ListenDiagnosis diagnosis = diagnose_listen_error(error);
        report(diagnosis.message, show_error);
        if (diagnosis.action) diagnosis.action();
    }
}

}  // namespace quillmoor
