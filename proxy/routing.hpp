// What the sessions of one run remember about the gateway: DC keys that only
// redirect, DC keys and addresses that just failed, and domain fronting.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace quillmoor {

inline constexpr double IP_FAIL_COOLDOWN = 3600;
inline constexpr double DC_FAIL_COOLDOWN = 60;
inline constexpr double FRONTING_COOLDOWN = 1800;

// How one gateway name answered a connect.
enum class Outcome { connected, redirected, refused, timed_out };

// Who is connecting decides whether a failed name lets the next one be tried.
enum class Connector { session, pool };

// The next gateway name is tried after a redirect, and, for a session, after a
// refusal or an error too: a session tries hard for the client it holds, while a
// pool fill only guesses at later sessions and any trouble ends it. A timeout
// ends both, since the other name sits behind the same address.
bool tries_next_name(Outcome outcome, Connector connector);

class RoutingMemory {
public:
    enum class Way {
        gateway,
        fallback_blacklisted,        // every name of the DC key redirected
        fallback_address_timed_out,  // the address timed out and a Cloudflare route exists
    };
    struct Plan {
        Way way = Way::gateway;
        bool fronting = false;       // new gateway connections go by fronting
        bool short_timeout = false;  // the DC key failed within the last minute
    };
    // What a failed attempt changed, for the session's log line.
    enum class Verdict { blacklisted, cooldown, cooldown_after_redirect };

    // `now` in monotonic seconds, as every deadline here.
    Plan plan(const std::string& dc_key, const std::string& address, bool cf_route_configured,
              double now) const;
    // A gateway connection for the key through the address: both cooldowns end.
    void connected(const std::string& dc_key, const std::string& address);
    // The direct attempts of a session, one outcome per name tried, none connected.
    Verdict failed(const std::string& dc_key, const std::string& address,
                   std::span<const Outcome> outcomes, double now);
    // A fronted connection worked (fronting on for the cooldown) or failed (off).
    void fronting_worked(bool worked, double now);
    bool fronting(double now) const { return now < fronting_until_; }

    bool blacklisted(const std::string& dc_key) const { return blacklist_.contains(dc_key); }
    std::vector<std::string> blacklist() const { return {blacklist_.begin(), blacklist_.end()}; }

private:
    std::set<std::string> blacklist_;              // DC keys ("2", "4m")
    std::map<std::string, double> dc_fail_until_;  // DC key -> deadline
    std::map<std::string, double> ip_fail_until_;  // gateway address -> deadline
    double fronting_until_ = 0;                    // 0 = off
};

}  // namespace quillmoor
