// How sessions choose their route and what the engine remembers afterwards:
// the gateway names, redirects and timeouts, fronting, the blacklist and
// cooldowns, and the fallback chain.
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

namespace quillmoor::test {
namespace {

using peers::Accept;
using peers::Behaviour;
using peers::Echo;
using peers::Forbidden;
using peers::Redirect;
using peers::Stall;

// Scripts how each gateway name answers, runs sessions through the engine, and checks the log for
// the route taken. A session tries the DC's gateway names, then fronting after a timeout, then the
// fallback chain of Workers, CF-proxied domains and plain TCP. What one session learns, such as a
// blacklisted key, a cooldown, a barred address or active fronting, steers the next, so the order
// of sessions within a test matters. Settings are made before start_engine(), while scripts may be
// replaced between sessions; counters and remembered state are mostly read after stop_engine().
constexpr const char* KWS2_1 = "kws2-1.web.telegram.org";
constexpr const char* KWS4 = "kws4.web.telegram.org";
constexpr const char* KWS4_1 = "kws4-1.web.telegram.org";
// The first part answers the handshake and the second plays the session that follows. A refused or
// stalled handshake does not get as far as the Echo.
const Behaviour REDIRECT{Redirect{"https://web.telegram.org/"}, Echo{}};
const Behaviour FORBIDDEN{Forbidden{}, Echo{}};
const Behaviour STALL{Stall{}, Echo{}};

using Routing = EngineTest;

TEST_F(Routing, DcNotInConfigGoesStraightToTheFallback) {
    peers::TestTcpDc dc1({dc_address(1)});
    start_engine();
    carried_session(1);
    EXPECT_TRUE(log_->wait_for("] DC1 not in config -> fallback"));
    EXPECT_TRUE(log_->wait_for("] DC1 -> TCP fallback to 127.0.0.51:443"));
    stop_engine();
    // The server saw exactly one session, and its init asked for DC 1.
    EXPECT_EQ(dc1.inits(), (std::vector<std::int16_t>{1}));
    EXPECT_EQ(delta(&Stats::connections_tcp_fallback), 1);
    EXPECT_EQ(delta(&Stats::connections_ws), 0);
    EXPECT_EQ(delta(&Stats::connections_active), 0);
    EXPECT_EQ(gateway_->connections().size(), 0u);
}

// Each key is blacklisted only after both of its names answered 302. The local DC 4 server is
// there to carry the sessions once WebSocket is given up.
TEST_F(Routing, AllRedirectsBlacklistTheDcKeyButNotItsMediaTwin) {
    peers::TestTcpDc dc4({dc_address(4)});
    gateway_->script(KWS4, REDIRECT);
    gateway_->script(KWS4_1, REDIRECT);
    start_engine();
    carried_session(4);
    EXPECT_TRUE(
        log_->wait_for("] DC4 got 302 from kws4.web.telegram.org -> https://web.telegram.org/"));
    EXPECT_TRUE(
        log_->wait_for("] DC4 got 302 from kws4-1.web.telegram.org -> https://web.telegram.org/"));
    EXPECT_TRUE(log_->wait_for("] DC4 blacklisted for WS (all 302)"));
    // A blacklisted key gets no cooldown as well.
    EXPECT_EQ(log_->count("WS cooldown"), 0u);

    // Taken after the first session, so the equal count below proves that the second went to the
    // fallback without asking the gateway again.
    const std::size_t requests = gateway_->connections().size();
    carried_session(4);
    EXPECT_TRUE(log_->wait_for("] DC4 WS blacklisted -> fallback"));
    EXPECT_EQ(gateway_->connections().size(), requests);
    carried_session(-4);  // 4m is a key of its own
    EXPECT_TRUE(log_->wait_for("] DC4 media -> wss://kws4-1.web.telegram.org/apiws via 127.0.0.1"));
    stop_engine();
    EXPECT_TRUE(routing().blacklisted("4"));
    EXPECT_TRUE(routing().blacklisted("4m"));
    // Two names for each of the two keys, 4 and 4m. The blacklisted session in between adds no
    // error.
    EXPECT_EQ(delta(&Stats::ws_errors), 4);
    EXPECT_EQ(delta(&Stats::connections_active), 0);
}

// One 302 and one timeout are not all redirects, so DC 2 stays off the blacklist. The timeout
// leads to a fronting attempt instead, and when that fails too, the address is barred.
TEST_F(Routing, RedirectThenTimeoutTriesFrontingAndBarsTheAddressWithoutBlacklisting) {
    peers::TestTcpDc dc2({dc_address(2)});
    gateway_->script(KWS2, REDIRECT);
    gateway_->script(KWS2_1, STALL);
    start_engine();
    carried_session(2);
    EXPECT_TRUE(log_->wait_for("] DC2 WS connect timed out via kws2-1.web.telegram.org"));
    EXPECT_TRUE(log_->wait_for("] DC2 -> fronting fallback (Host kws2.web.telegram.org)"));
    // No separate fronted script is set, so the fronted request gets the redirect scripted for the
    // plain name.
    EXPECT_TRUE(log_->wait_for("] DC2 fronting failed: gateway refused: HTTP 302"));
    stop_engine();
    EXPECT_FALSE(routing().blacklisted("2"));
    EXPECT_TRUE(address_barred(GATEWAY_ADDRESS));
    EXPECT_TRUE(cooling_down("2"));
    // The DC is cooling down although no cooldown line is logged on this path.
    EXPECT_EQ(log_->count("WS cooldown"), 0u);
    EXPECT_FALSE(fronting());
    // The redirect, the timeout and the failed fronting attempt count once each.
    EXPECT_EQ(delta(&Stats::ws_errors), 3);
    EXPECT_EQ(delta(&Stats::connections_tcp_fallback), 1);
}

// Follows three sessions: the first is rescued by fronting after a timeout, the second goes to
// fronting directly, and the third takes a pooled connection that was itself fronted.
TEST_F(Routing, TimeoutSkipsTheSecondNameAndFrontingRescuesThenFeedsThePool) {
    settings_.config.pool_size = 1;
    // Only ordinary connections to this name stall; the fronted script below answers those that
    // arrive through fronting.
    gateway_->script(KWS2, STALL);
    gateway_->script_fronted(KWS2, {Accept{}, Echo{}});
    start_engine();
    carried_session(2);
    EXPECT_TRUE(log_->wait_for("] DC2 WS connect timed out via kws2.web.telegram.org"));
    EXPECT_TRUE(log_->wait_for("] DC2 fronting OK for 1800s"));
    // A timeout ends the attempts on the gateway names, so the second name is not tried.
    EXPECT_EQ(log_->count("-> wss://kws2-1.web.telegram.org"), 0u);
    // The warm-up's own attempt stalled too; once it gives up, the next miss
    // refills with fronted connections.
    ASSERT_TRUE(log_->wait_for("WS pool refilled DC2: 0 ready"));
    carried_session(2);
    EXPECT_TRUE(log_->wait_for("] DC2 -> fronting / Host kws2.web.telegram.org"));
    ASSERT_TRUE(log_->wait_for("WS pool refilled DC2: 1 ready"));
    carried_session(2);
    EXPECT_TRUE(log_->wait_for("] DC2 -> pool hit via 127.0.0.1"));
    stop_engine();
    const auto all = gateway_->connections();
    const auto fronted = std::count_if(all.begin(), all.end(), [](const auto& c) {
        // A fronted connection shows the fronting host as its TLS server name and the gateway name
        // as its HTTP host.
        return c.host == KWS2 && c.upgraded && c.server_name == std::string(FRONTING_HOST);
    });
    EXPECT_GE(fronted, 3);  // the rescue, the second session, the pool's refills
    EXPECT_TRUE(fronting());
    // The pool hit counts as a WebSocket session but not as a fronting one, hence 2 here and 3
    // below.
    EXPECT_EQ(delta(&Stats::connections_fronting), 2);
    EXPECT_EQ(delta(&Stats::connections_ws), 3);
    // The timeout did not bar the address because fronting succeeded; compare the redirect test
    // above, where it failed.
    EXPECT_FALSE(address_barred(GATEWAY_ADDRESS));
}

TEST_F(Routing, FailedFrontingTurnsFrontingOffAndStartsACooldown) {
    peers::TestTcpDc dc2({dc_address(2)});
    gateway_->script(KWS2, STALL);
    gateway_->script_fronted(KWS2, {Accept{}, Echo{}});
    start_engine();
    carried_session(2);
    ASSERT_TRUE(log_->wait_for("] DC2 fronting OK for 1800s"));
    // Replaced while the engine still believes fronting works, so the second session tries it
    // first and meets the 403. That one failure switches fronting off and starts the cooldown, and
    // the local DC 2 server carries the session.
    gateway_->script_fronted(KWS2, FORBIDDEN);
    carried_session(2);
    EXPECT_TRUE(log_->wait_for("] DC2 -> fronting / Host kws2.web.telegram.org"));
    EXPECT_TRUE(log_->wait_for("] DC2 fronting failed: gateway refused: HTTP 403"));
    EXPECT_TRUE(log_->wait_for("] DC2 WS cooldown for 60s"));
    stop_engine();
    EXPECT_FALSE(fronting());
    EXPECT_TRUE(cooling_down("2"));
}

// DC 2 and DC 4 share one gateway address, so DC 2's timeout also counts against DC 4. With a CF
// route available, DC 4 goes straight to it.
TEST_F(Routing, TimedOutAddressSendsItsOtherDcToTheFallbackWhileACfRouteExists) {
    settings_.config.fallback_cfproxy = true;
    settings_.config.cfproxy_user_domains = {"cf1.test"};
    gateway_->script(KWS2, STALL);
    gateway_->script_fronted(KWS2, FORBIDDEN);
    start_engine();
    carried_session(2);  // carried by the CF-proxied domain after the timeout
    ASSERT_TRUE(log_->wait_for("] DC2 WS connect timed out via kws2.web.telegram.org"));
    carried_session(4);
    EXPECT_TRUE(log_->wait_for("] DC4 WS connect to 127.0.0.1 was timed out -> fallback"));
    // No connection under this name shows that the gateway attempt was skipped, not just that it
    // failed.
    EXPECT_EQ(gateway_->connection_count(KWS4), 0u);
    EXPECT_EQ(gateway_->connection_count("kws4.cf1.test"), 1u);
    stop_engine();
    // Both sessions were carried by the CF-proxied domain, one for each DC.
    EXPECT_EQ(delta(&Stats::connections_cfproxy), 2);
}

// The counterpart of the test above: with no CF route, a timed-out address is still tried again.
// The first session only starts the cooldown through 403 answers; the next two stall, and each
// must time out well before the 60 s normal limit.
TEST_F(Routing, WithoutACfRouteTheAddressIsTriedAgainWithTheShortTimeout) {
    // Only the short timeout can end a stalled connect within this test.
    settings_.timeouts.gateway_connect = 60s;
    peers::TestTcpDc dc2({dc_address(2)});
    gateway_->script(KWS2, FORBIDDEN);
    gateway_->script(KWS2_1, FORBIDDEN);
    // Keeps fronting from rescuing the stalled sessions, which would change the route of the next
    // one.
    gateway_->script_fronted(KWS2, FORBIDDEN);
    start_engine();
    carried_session(2);
    ASSERT_TRUE(log_->wait_for("] DC2 WS cooldown for 60s"));
    gateway_->script(KWS2, STALL);
    carried_session(2);
    ASSERT_TRUE(log_->wait_for("] DC2 WS connect timed out via kws2.web.telegram.org"));
    carried_session(2);
    ASSERT_TRUE(log_->wait_for("] DC2 WS connect timed out via kws2.web.telegram.org", 2));
    // One attempt for each of the three sessions: the 403 and the two timeouts.
    EXPECT_EQ(log_->count("-> wss://kws2.web.telegram.org/apiws via 127.0.0.1"), 3u);
}

// Both sessions fail, for different reasons. DC 2 is refused by its gateway names and then by its
// TCP address, where no server listens; DC 3 has no fallback to try.
TEST_F(Routing, SessionWithoutAnyRouteIsClosed) {
    for (const char* name : {KWS2, KWS2_1}) gateway_->script(name, FORBIDDEN);
    start_engine();
    auto refused = client(2);
    EXPECT_TRUE(refused.wait_closed(5s));
    auto elsewhere = client(3);
    EXPECT_TRUE(elsewhere.wait_closed(5s));
    EXPECT_TRUE(log_->wait_for("] DC3 no fallback available"));
    EXPECT_TRUE(log_->wait_for("] TCP fallback to 127.0.0.52:443 failed: connection refused"));
    stop_engine();
    EXPECT_EQ(delta(&Stats::connections_total), 2);
    EXPECT_EQ(delta(&Stats::connections_active), 0);
    // Sessions are counted under a route only when it carries them, so both show up in the total
    // and in neither route.
    EXPECT_EQ(delta(&Stats::connections_ws), 0);
    EXPECT_EQ(delta(&Stats::connections_tcp_fallback), 0);
}

TEST_F(Routing, ASuccessClearsTheCooldown) {
    peers::TestTcpDc dc2({dc_address(2)});
    gateway_->script(KWS2, FORBIDDEN);
    gateway_->script(KWS2_1, FORBIDDEN);
    start_engine();
    carried_session(2);
    ASSERT_TRUE(log_->wait_for("] DC2 WS cooldown for 60s"));
    // The second session runs inside the 60 s cooldown, which does not stop it from trying the
    // gateway. Its success has to remove the cooldown, since the time alone would not have run out
    // yet.
    gateway_->script(KWS2, {Accept{}, Echo{}});
    carried_session(2);
    stop_engine();
    EXPECT_FALSE(cooling_down("2"));
    EXPECT_EQ(delta(&Stats::connections_ws), 1);
}

TEST_F(Routing, FallbackOrderIsWorkersInRandomOrderThenCfProxyThenTcp) {
    peers::TestTcpDc dc1({dc_address(1)});
    settings_.config.cfproxy_worker_domains = {"w1.worker.test", "w2.worker.test"};
    settings_.config.fallback_cfproxy = true;
    settings_.config.cfproxy_user_domains = {"cf1.test"};
    // Refuses the Workers and the CF-proxied domain alike, so each session walks the whole chain
    // and ends at the local TCP server.
    gateway_->script_default(FORBIDDEN);
    start_engine();
    std::set<std::string> tried_first;
    // Stops once each Worker has been tried first. If both orders are equally likely, 20 sessions
    // in a row with the same one happen about once in 524288 runs.
    for (int session = 1; session <= 20 && tried_first.size() < 2; ++session) {
        carried_session(1);
        // Waits for this session's own TCP line, the last step of its chain, so that its four
        // steps are in the log before it is read.
        ASSERT_TRUE(log_->wait_for("] DC1 -> TCP fallback to 127.0.0.51:443", session));
        const auto lines = log_->lines();
        std::vector<std::string> order;
        // The log holds the steps of earlier sessions too, so just the last four are kept: after
        // the second session order has 8 entries and last takes the final 4.
        for (const auto& line : lines) {
            for (const char* step : {"trying CF worker w1", "trying CF worker w2",
                                     "trying CF proxy", "TCP fallback to"})
                if (line.find(step) != std::string::npos) order.push_back(step);
        }
        // Must hold before end() - 4 is formed, which would otherwise point outside the vector.
        ASSERT_GE(order.size(), 4u);
        const std::vector<std::string> last(order.end() - 4, order.end());
        EXPECT_EQ(last[2], "trying CF proxy");
        EXPECT_EQ(last[3], "TCP fallback to");
        // Two different Workers in the first two places mean that both were tried before the CF
        // proxy.
        EXPECT_NE(last[0], last[1]);
        tried_first.insert(last[0]);
    }
    EXPECT_EQ(tried_first.size(), 2u) << "the Worker order never changed";
    EXPECT_TRUE(log_->wait_for("] DC1 CF worker w1.worker.test failed: gateway refused: HTTP 403"));
    const auto worker = gateway_->connections();
    EXPECT_TRUE(std::any_of(worker.begin(), worker.end(), [](const auto& c) {
        // A Worker is told the target address and the DC number in its query.
        return c.host == "w1.worker.test" && c.path == "/apiws?dst=127.0.0.51&dc=1";
    }));
}

// A Worker request carries a target address and the TCP fallback dials one, while the CF route
// only needs the DC number for its host name, here kws7.cf1.test.
TEST_F(Routing, DcOutsideTheTablesTriesOnlyTheCfRouteUnderItsOwnName) {
    settings_.config.cfproxy_worker_domains = {"w1.worker.test"};
    settings_.config.fallback_cfproxy = true;
    settings_.config.cfproxy_user_domains = {"cf1.test"};
    start_engine();
    carried_session(7);
    EXPECT_TRUE(log_->wait_for("] DC7 -> trying CF proxy"));
    stop_engine();
    EXPECT_EQ(gateway_->connection_count("kws7.cf1.test"), 1u);
    EXPECT_EQ(log_->count("trying CF worker"), 0u);
    EXPECT_EQ(log_->count("TCP fallback"), 0u);
}

TEST_F(Routing, CfSuccessOnAnotherDomainSwitchesTheDcsDomain) {
    settings_.config.fallback_cfproxy = true;
    settings_.config.cfproxy_user_domains = {"cf1.test", "cf2.test"};
    // With no redirect left, DC 2 is not in the config and goes straight to the fallback chain.
    settings_.config.dc_redirects.clear();
    gateway_->script("kws2.cf1.test", FORBIDDEN);
    start_engine();
    // Leaves cf2 as the active domain whichever came first: cf1 is refused and the engine moves on
    // to cf2, or cf2 succeeds at once.
    carried_session(2);
    gateway_->script("kws2.cf1.test", {Accept{}, Echo{}});
    gateway_->script("kws2.cf2.test", FORBIDDEN);
    carried_session(2);  // its first domain is cf2 now, which fails
    EXPECT_TRUE(log_->wait_for("] Switched active CF domain"));
    stop_engine();
    // The scripts were swapped between the sessions, so only a switch made by the second one can
    // put cf1 in front.
    EXPECT_EQ(engine().balancer().get_domains_for_dc(2).front(), "cf1.test");
}

TEST_F(Routing, RouteThatConnectsAndEndsAtOnceStillCountsAsCarried) {
    peers::TestTcpDc dc1({dc_address(1)});
    settings_.config.cfproxy_worker_domains = {"w1.worker.test"};
    // Accepts the WebSocket and closes it before any message, so the route connects but relays
    // nothing.
    gateway_->script("w1.worker.test", {Accept{}, peers::CloseAfter{0, 1000}});
    start_engine();
    {
        auto c = client(1);
        c.send_packet(peers::Bytes(8, 1));
        EXPECT_TRUE(c.wait_closed(10s));
    }
    EXPECT_TRUE(log_->wait_for("WS session closed (upstream: ws_close)"));
    stop_engine();
    EXPECT_EQ(log_->count("TCP fallback"), 0u);
    // Worker sessions are counted under the CF proxy counter.
    EXPECT_EQ(delta(&Stats::connections_cfproxy), 1);
    EXPECT_EQ(delta(&Stats::connections_active), 0);
    // The DC 1 server was listening, so a fallback after the early close would have left an init
    // here.
    EXPECT_TRUE(dc1.inits().empty());
}

}  // namespace
}  // namespace quillmoor::test
