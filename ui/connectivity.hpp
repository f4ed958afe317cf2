// The settings window's connectivity tests of Cloudflare-fronted routes: for each
// DC, one WebSocket upgrade request over TLS, judged by the answer's status line,
// and the texts that report the results. Everything blocks on the calling thread,
// so callers run it on a worker thread.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "i18n.hpp"

namespace quillmoor {

// The DCs every test probes; their count is the total in every result text.
inline constexpr std::array<int, 6> CFPROXY_TEST_DCS = {1, 2, 3, 4, 5, 203};
// DC -> the address a Worker is asked to reach for it.
inline const std::map<int, std::string>& CFWORKER_TEST_DST = DC_DEFAULT_IPS;

// Bounds each wait of a probe: resolving and connecting together, then the TLS
// handshake, the send and each read.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT = std::chrono::seconds(5);

struct ProbeCase {
    int dc = 0;
    std::string connect_host;  // resolved by the system resolver; port 443
    std::string server_name;   // TLS server name, and the name the certificate must hold
    std::string host;          // the Host header
    std::string path;          // the request target
};

// How one probe ended: success, or a short text that says why not.
struct ProbeOutcome {
    bool ok = false;
    std::string failure;

    static ProbeOutcome success() { return {true, {}}; }
    static ProbeOutcome failed(std::string text) { return {false, std::move(text)}; }
    bool operator==(const ProbeOutcome&) const = default;
};

// DC -> outcome; the DCs are probed in ascending order, so key order is probe order.
using DcResults = std::map<int, ProbeOutcome>;
// (domain, its results) in the order the domains were tested.
using DomainResults = std::vector<std::pair<std::string, DcResults>>;

// Every text below is in the language in force of `texts`.

// Probes the cases one after another. A probe's network or TLS failure, or its
// timeout, becomes that DC's outcome and the run goes on; any other error ends
// the run and is thrown. Once `stop` is requested, each probe left ends as timed out.
DcResults run_connectivity_test(const InterfaceTexts& texts, const std::vector<ProbeCase>& cases,
                                std::chrono::milliseconds timeout = PROBE_TIMEOUT,
                                std::stop_token stop = {});

// kws{dc}.{domain} for each DC, path /apiws.
DcResults run_cfproxy_connectivity_test(const InterfaceTexts& texts, const std::string& domain,
                                        std::chrono::milliseconds timeout = PROBE_TIMEOUT,
                                        std::stop_token stop = {});
// The domain itself for each DC, path /apiws?dst={address}&dc={dc}&media=0.
DcResults run_cfworker_connectivity_test(const InterfaceTexts& texts, const std::string& domain,
                                         std::chrono::milliseconds timeout = PROBE_TIMEOUT,
                                         std::stop_token stop = {});

DomainResults run_cfproxy_multi_test(const InterfaceTexts& texts,
                                     const std::vector<std::string>& domains,
                                     std::chrono::milliseconds timeout = PROBE_TIMEOUT,
                                     std::stop_token stop = {});
DomainResults run_cfworker_multi_test(const InterfaceTexts& texts,
                                      const std::vector<std::string>& domains,
                                      std::chrono::milliseconds timeout = PROBE_TIMEOUT,
                                      std::stop_token stop = {});

// Tests the domains from the last to the first. The first one that passes every
// DC is returned at once with its own results. Otherwise the results merge: a
// success from any domain wins, else the failure from the first domain tried
// (the latest in the list) stays; the chosen domain is the earliest in the list
// with any success, none when no domain had one.
std::pair<std::optional<std::string>, DcResults> run_cfproxy_auto_test(
    const InterfaceTexts& texts, const std::vector<std::string>& domains,
    std::chrono::milliseconds timeout = PROBE_TIMEOUT, std::stop_token stop = {});

// A result box's title and message.
struct ResultText {
    std::string title;
    std::string message;
    bool operator==(const ResultText&) const = default;
};

// One domain's results. In auto mode `domain` is the chosen one, empty when none
// was, and the box then says `unavailable_message`.
ResultText connectivity_results_text(const InterfaceTexts& texts, const std::string& title_base,
                                     const DcResults& result, const std::string& domain = "",
                                     const std::string& label_prefix = "DC", bool auto_mode = false,
                                     const std::string& unavailable_message = "");

// One block per domain, in order.
ResultText multi_connectivity_results_text(const InterfaceTexts& texts,
                                           const std::string& title_base,
                                           const DomainResults& results,
                                           const std::string& label_prefix = "DC");

}  // namespace quillmoor
