// The Cloudflare-proxied base domains, which one each DC tries first, and
// the hourly download of the list.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmoor {

// Where the domain list is downloaded from; tests point it at loopback.
extern std::string CFPROXY_DOMAINS_URL;
extern const std::vector<std::string> CFPROXY_DEFAULT_DOMAINS;
inline constexpr std::size_t _CFPROXY_MIN_VALID_DOMAINS = 3;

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

extern Balancer balancer;

std::string _dd(const std::string& entry);
bool _is_valid_domain(const std::string& domain);
std::vector<std::string> _normalize_domain_pool(const std::vector<std::string>& domains);
std::vector<std::string> _fetch_cfproxy_domain_list();
void refresh_cfproxy_domains();
// Loads the built-in list and (re)starts the thread "cfproxy-domains-refresh".
void start_cfproxy_domain_refresh();

}  // namespace quillmoor
