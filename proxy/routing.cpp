/*
 * Turns the results of earlier gateway attempts into the plan for the next session. Failures store
 * deadlines that later plans compare with the caller's clock; an expired entry stops counting but
 * stays in its map until a success erases it or a new failure replaces it. A blacklisted key stays
 * blacklisted for the life of the object.
 */
#include "routing.hpp"

#include <algorithm>

namespace quillmoor {

namespace {

double deadline_of(const std::map<std::string, double>& deadlines, const std::string& key) {
    const auto it = deadlines.find(key);
    return it == deadlines.end() ? 0 : it->second;
}

}  // namespace

bool tries_next_name(Outcome outcome, Connector connector) {
    switch (outcome) {
        case Outcome::redirected:
            return true;
        case Outcome::refused:
            return connector == Connector::session;
        case Outcome::connected:
        case Outcome::timed_out:
            return false;
    }
    return false;
}

RoutingMemory::Plan RoutingMemory::plan(const std::string& dc_key, const std::string& address,
                                        bool cf_route_configured, double now) const {
    Plan plan;
    plan.fronting = fronting(now);
    plan.short_timeout = now < deadline_of(dc_fail_until_, dc_key);
    if (blacklist_.contains(dc_key))
        plan.way = Way::fallback_blacklisted;
    else if (cf_route_configured && now < deadline_of(ip_fail_until_, address))
        plan.way = Way::fallback_address_timed_out;
    return plan;
}

void RoutingMemory::connected(const std::string& dc_key, const std::string& address) {
    dc_fail_until_.erase(dc_key);
    ip_fail_until_.erase(address);
}

RoutingMemory::Verdict RoutingMemory::failed(const std::string& dc_key, const std::string& address,
                                             std::span<const Outcome> outcomes, double now) {
    const auto is = [&](Outcome wanted) { return std::ranges::count(outcomes, wanted) > 0; };
    // With outcomes {redirected, timed_out} at `now` = 100, the address rests until 3700 and the
    // DC key until 160, and nothing is blacklisted.
    if (is(Outcome::timed_out)) ip_fail_until_[address] = now + IP_FAIL_COOLDOWN;
    const bool redirect_seen = is(Outcome::redirected);
    // `all_of` is true for an empty range, so without the emptiness test a session that made no
    // direct attempt, such as one whose planned fronting failed, would blacklist its key.
    const bool all_redirects = !outcomes.empty() && std::ranges::all_of(outcomes, [](Outcome o) {
        return o == Outcome::redirected;
    });
    if (all_redirects) {
        blacklist_.insert(dc_key);
        return Verdict::blacklisted;
    }
    dc_fail_until_[dc_key] = now + DC_FAIL_COOLDOWN;
    return redirect_seen ? Verdict::cooldown_after_redirect : Verdict::cooldown;
}

void RoutingMemory::fronting_worked(bool worked, double now) {
    fronting_until_ = worked ? now + FRONTING_COOLDOWN : 0;
}

}  // namespace quillmoor
