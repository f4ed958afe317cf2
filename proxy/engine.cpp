#include "engine.hpp"

#include "logging.hpp"
#include "server.hpp"

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <utility>

#include <asio/co_spawn.hpp>

namespace quillmoor {

// Unlike the steady clock, the boot-time clock goes on while the machine
// sleeps: a pooled connection or a cooldown from before a suspend is as old
// as it really is.
double steady_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

// Every session takes two descriptors; the usual soft limit of 1024 would turn
// clients away long before the machine must.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    engine_log().debug("descriptor limit {}", static_cast<unsigned long long>(limit.rlim_cur));
}

}  // namespace

Engine::Engine(EngineSettings settings, Stats& stats)
    : settings_(std::move(settings)), stats_(stats) {}

bool Engine::cf_route_configured() const {
    return config().fallback_cfproxy || !config().cfproxy_worker_domains.empty();
}

std::unique_ptr<DomainRefresh> Engine::start_domain_source() {
    if (!config().fallback_cfproxy) return nullptr;
    if (!config().cfproxy_user_domains.empty()) {
        balancer_.update_domains_list(config().cfproxy_user_domains);
        return nullptr;
    }
    return std::make_unique<DomainRefresh>(
        balancer_, DomainSource{.url = endpoints().cfproxy_domains_url,
                                .pinned_hosts = endpoints().pinned_hosts,
                                .download_timeout = timeouts().domain_download,
                                .period = timeouts().domain_refresh});
}

void Engine::run(StopEvent& stop) {
    raise_descriptor_limit();
    const std::unique_ptr<DomainRefresh> refresh = start_domain_source();
    std::exception_ptr failure;
    // Stopping the loop leaves only what others put on it, such as a signal
    // wait: everything of the engine's own has ended with `serve`.
    asio::co_spawn(loop_, serve(*this, stop), [&](std::exception_ptr e) {
        failure = std::move(e);
        loop_.stop();
    });
    loop_.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quillmoor
