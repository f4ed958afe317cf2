// The Cloudflare-proxied base domains, which one each DC tries first, and
// the hourly download of the list.
#pragma once

#include "timeout.hpp"

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmoor {

// Where the domain list is downloaded from.
extern const std::string CFPROXY_DOMAINS_URL;
extern const std::vector<std::string> CFPROXY_DEFAULT_DOMAINS;
inline constexpr std::size_t CFPROXY_MIN_VALID_DOMAINS = 3;

// Thread-safe: the refresh thread replaces the list while the engine reads it.
class Balancer {
public:
    // Loads `domains_list` (never empty); the same names in any order change nothing.
    void update_domains_list(const std::vector<std::string>& domains_list);
    // Makes `domain` the DC's first; true when that changed it.
    bool update_domain_for_dc(int dc_id, const std::string& domain);
    // The DC's first domain, then the others in a fresh random order.
    std::vector<std::string> get_domains_for_dc(int dc_id) const;
    std::vector<std::string> domains() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> domains_;
    std::map<int, std::string> dc_to_domain_;
};

// Where and how often the domain list is downloaded.
struct DomainSource {
    std::string url;
    std::map<std::string, std::string> pinned_hosts;
    Seconds download_timeout{10};
    Seconds period{3600};
};

// The built-in list, then a fresh download at once and every period after, on
// the thread "cfproxy-domains-refresh", which loads into `balancer`.
class DomainRefresh {
public:
    DomainRefresh(Balancer& balancer, DomainSource source);
    // Ends the thread, aborting a download in progress, and waits for it.
    ~DomainRefresh() = default;
    DomainRefresh(const DomainRefresh&) = delete;
    DomainRefresh& operator=(const DomainRefresh&) = delete;

private:
    std::jthread thread_;
};

std::string dd(const std::string& entry);
// The entries of a downloaded domain list, unscrambled with dd: one a line,
// blank lines and lines starting with '#' skipped.
std::vector<std::string> parse_domain_list(std::string_view body);
bool is_valid_domain(const std::string& domain);
std::vector<std::string> normalize_domain_pool(const std::vector<std::string>& domains);
// A stop requested through `stop` aborts the download and leaves the list as it is.
std::vector<std::string> fetch_cfproxy_domain_list(const DomainSource& source,
                                                   std::stop_token stop = {});
void refresh_cfproxy_domains(Balancer& balancer, const DomainSource& source,
                             std::stop_token stop = {});

}  // namespace quillmoor
