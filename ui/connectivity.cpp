/*
 * Probes each DC's route by opening a TLS connection to port 443, sending one WebSocket upgrade
 * request and looking for 101 in the answer's first line. The domain-level runs build probe cases
 * and end in run_connectivity_test, which probes them one at a time over a shared TLS context and
 * shared lookup workers. Within a probe the connection's steps must run in the order connect,
 * handshake, send, read, close, each driving a private io_context on the calling thread. A failed
 * step throws ProbeFailure, which becomes that DC's outcome, while any other exception ends the
 * run. The text functions work on finished results and do no network work.
 */
#include "connectivity.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include "i18n.hpp"
#include "pool.hpp"
#include "raw_websocket.hpp"
#include "utf8.hpp"
#include "workers.hpp"

namespace quillmoor {

namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_ERROR_CHARACTERS = 60;
constexpr std::size_t READ_PIECE = 512;

// A failure message as shown: valid UTF-8, at most MAX_ERROR_CHARACTERS characters.
std::string error_text(std::string_view message) {
    std::string text = replace_invalid_utf8(message);
    std::size_t characters = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut always falls
    // on a lead byte. With 61 two-byte characters, the 61st starts at index 120 and the first 120
    // bytes are returned.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++characters > MAX_ERROR_CHARACTERS) return text.substr(0, i);
    }
    return text;
}

// Ends one probe, not the run, with the text to show for its DC.
class ProbeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

ProbeFailure timed_out(const InterfaceTexts& texts) {
    return ProbeFailure(texts.t("connectivity.timeout"));
}

ProbeFailure network_failure(const std::error_code& error) {
    return ProbeFailure(error_text(error.message()));
}

// Clamped at zero, since a slow lookup may leave the deadline already passed. The cast drops
// fractions, so 0.9 ms left counts as 0, and a step given no time ends as timed out.
milliseconds time_left(Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()),
                    milliseconds(0));
}

// getaddrinfo cannot be cancelled: the lookup runs on a worker of the test run's, and the
// probe waits for it only until `deadline`. The run joins a late lookup as it ends, a
// wait that the system resolver's own time limits bound.
tcp::resolver::results_type resolve(const InterfaceTexts& texts, const std::string& host,
                                    Clock::time_point deadline, Workers& lookups) {
    // The worker may still be in the lookup after this function has thrown. It therefore shares
    // ownership of the task, holds its own copy of the host and uses its own io_context, touching
    // nothing that belongs to the probe.
    auto lookup = std::make_shared<std::packaged_task<tcp::resolver::results_type()>>([host] {
        asio::io_context io;
        return tcp::resolver(io).resolve(host, "443");
    });
    // A packaged_task's future does not wait in its destructor, as one from std::async would, so
    // the timeout below can leave at once.
    auto answer = lookup->get_future();
    lookups.start("lookup", [lookup](std::stop_token) { (*lookup)(); });
    if (answer.wait_until(deadline) != std::future_status::ready) throw timed_out(texts);
    try {
        // Rethrows here what the resolver threw on the worker, so that a failed lookup becomes the
        // DC's outcome like any other network failure.
        return answer.get();
    } catch (const std::system_error& error) {
        throw network_failure(error.code());
    }
}

// The verify result says why the certificate failed, which OpenSSL's error alone does not.
std::string handshake_failure(const std::error_code& error, const SSL* ssl) {
    // The verdict stays X509_V_OK when the handshake failed for a reason other than the
    // certificate, such as a reset connection. The error's own message is then the better
    // explanation.
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict == X509_V_OK) return error.message();
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
}

// The completion handler of every step: it keeps what the operation reports.
struct Completion {
    // Empty until the operation has completed. A present error that holds zero means success,
    // which is why callers test `*done.error` only after run() has found a value.
    std::optional<std::error_code> error;
    std::size_t bytes = 0;
};
struct Record {
    // Points at the Completion on the stack of run(), so the handler must not be invoked once
    // run() has left. The two call operators cover the handler signatures in use: async_connect
    // passes an endpoint, reads and writes pass a byte count, and the handshake passes the error
    // alone.
    Completion* into;
    void operator()(std::error_code error, std::size_t bytes = 0) const { *into = {error, bytes}; }
    void operator()(std::error_code error, const tcp::endpoint&) const { *into = {error, 0}; }
};

// One probe's TLS connection. Each step runs its operation on the connection's own
// context on the calling thread, for at most the time limit. After a timeout the
// connection is only destroyed: the late operation's handler is then dropped unrun.
class ProbeConnection {
public:
    ProbeConnection(const InterfaceTexts& texts, asio::ssl::context& tls, milliseconds timeout,
                    Workers& lookups, std::stop_token stop)
        : texts_(texts),
          stream_(io_, tls),
          timeout_(timeout),
          lookups_(lookups),
          stop_(std::move(stop)),
          end_wait_on_stop_(stop_, [this] { io_.stop(); }) {}

    // One deadline covers both parts: with a 5 s limit and a lookup that takes 2 s, the connection
    // attempts share the remaining 3 s.
    void connect(const std::string& host) {
        const auto deadline = Clock::now() + timeout_;
        const auto endpoints = resolve(texts_, host, deadline, lookups_);
        const Completion done = run(
            [&](Record record) { asio::async_connect(stream_.next_layer(), endpoints, record); },
            time_left(deadline));
        if (*done.error) throw network_failure(*done.error);
    }

    void handshake(const std::string& server_name) {
        // Both names must be set before the handshake. The first tells the server which
        // certificate to present; the second makes OpenSSL compare the certificate with the name,
        // without which a valid certificate for some other host would pass.
        SSL* ssl = stream_.native_handle();
        if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 ||
            SSL_set1_host(ssl, server_name.c_str()) != 1)
            throw network_failure(
                {static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()});
        const Completion done = run(
            [&](Record record) { stream_.async_handshake(asio::ssl::stream_base::client, record); },
            timeout_);
        if (*done.error) throw ProbeFailure(error_text(handshake_failure(*done.error, ssl)));
    }

    // The buffer only refers to `bytes`, so the string must live until the write ends; run()
    // blocks for that long. async_write completes only when everything is sent or an error occurs.
    void send(const std::string& bytes) {
        const Completion done =
            run([&](Record record) { asio::async_write(stream_, asio::buffer(bytes), record); },
                timeout_);
        if (*done.error) throw network_failure(*done.error);
    }

    // What arrives until the end of the header block or the peer's close.
    std::string read_head() {
        std::string head;
        std::array<char, READ_PIECE> piece;
        // The whole head is searched after each read because the blank line may be split, with
        // "\r\n" ending one piece and "\r\n" opening the next. Bytes that arrive after the blank
        // line in the same piece stay in the result.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const Completion done =
                run([&](Record record) { stream_.async_read_some(asio::buffer(piece), record); },
                    timeout_);
            // The peer may close with or without a TLS close notice. Either way what has arrived
            // is returned for judging, and an empty head later reads as no response.
            if (*done.error == asio::error::eof ||
                *done.error == asio::ssl::error::stream_truncated)
                break;
            if (*done.error) throw network_failure(*done.error);
            head.append(piece.data(), done.bytes);
        }
        return head;
    }

    // The outcome is known by now, so the TLS close may fail or run late unnoticed.
    void close() {
        if (stop_.stop_requested()) return;
        // The shutdown also waits for the peer's close notice, so a silent peer can hold this step
        // for the full time limit.
        stream_.async_shutdown([](std::error_code) {});
        io_.restart();
        io_.run_for(timeout_);
    }

private:
    template <typename Start>
    Completion run(Start start, milliseconds limit) {
        Completion done;
        // This only starts the operation; its handler runs inside run_for below, never within this
        // call.
        start(Record{&done});
        // A context that has run out of work or been stopped returns at once until it is
        // restarted. The restart would also erase a stop that came before it, so the token is
        // checked after it; a stop that comes later still interrupts run_for.
        io_.restart();
        if (stop_.stop_requested()) throw timed_out(texts_);
        io_.run_for(limit);
        // No result means that the limit passed or that a stop cut the wait short; both are
        // reported as a timeout.
        if (!done.error) throw timed_out(texts_);
        return done;
    }

    const InterfaceTexts& texts_;
    // Declared before the stream and the stop callback, which both use it, so that it is destroyed
    // after them.
    asio::io_context io_;
    asio::ssl::stream<tcp::socket> stream_;
    milliseconds timeout_;
    Workers& lookups_;
    std::stop_token stop_;
    // Declared last so that it is destroyed first. Its destructor waits for a callback running on
    // another thread, so io_.stop() never reaches a destroyed context.
    std::stop_callback<std::function<void()>> end_wait_on_stop_;
};

// "HTTP/1.1 101 Switching Protocols" is a success, while "HTTP/1.1 403 Forbidden" becomes the
// failure text as it stands. A head without a line end is taken whole as the status line.
ProbeOutcome judge(const InterfaceTexts& texts, const std::string& head) {
    const std::string text = replace_invalid_utf8(head);
    const std::string status_line = text.substr(0, text.find("\r\n"));
    if (status_line.find("101") != std::string::npos) return ProbeOutcome::success();
    return ProbeOutcome::failed(status_line.empty() ? texts.t("connectivity.no_response")
                                                    : status_line);
}

ProbeOutcome probe(const InterfaceTexts& texts, const ProbeCase& probe, asio::ssl::context& tls,
                   milliseconds timeout, Workers& lookups, const std::stop_token& stop) {
    try {
        ProbeConnection connection(texts, tls, timeout, lookups, stop);
        connection.connect(probe.connect_host);
        connection.handshake(probe.server_name);
        connection.send(upgrade_request(probe.path, probe.host, websocket_key()));
        // The outcome is fixed before the close, so nothing that happens during the shutdown can
        // change it.
        ProbeOutcome outcome = judge(texts, connection.read_head());
        connection.close();
        return outcome;
    } catch (const ProbeFailure& failure) {
        return ProbeOutcome::failed(failure.what());
    }
}

// Each DC has a host name of its own here, used alike for the lookup, the certificate check and
// the Host header.
std::vector<ProbeCase> cfproxy_cases(const std::string& domain) {
    std::vector<ProbeCase> cases;
    for (const int dc : CFPROXY_TEST_DCS) {
        const std::string name = cfproxy_host(dc, domain);
        cases.push_back({dc, name, name, name, "/apiws"});
    }
    return cases;
}

// All DCs share one host here and differ only in the path. A DC without an address in the table
// makes at() throw while the cases are built, before the first probe.
std::vector<ProbeCase> cfworker_cases(const std::string& domain) {
    std::vector<ProbeCase> cases;
    cases.reserve(CFPROXY_TEST_DCS.size());
    for (const int dc : CFPROXY_TEST_DCS)
        cases.push_back(
            {dc, domain, domain, domain, worker_path(CFWORKER_TEST_DST.at(dc), dc) + "&media=0"});
    return cases;
}

// Domains run one after another, and a domain listed twice is tested twice and keeps both entries.
template <typename Test>
DomainResults run_multi(const std::vector<std::string>& domains, Test test) {
    DomainResults results;
    for (const std::string& domain : domains) results.emplace_back(domain, test(domain));
    return results;
}

// The DCs whose outcome is success (`ok`) or failure, in order.
std::vector<int> dcs_with(const DcResults& result, bool ok) {
    std::vector<int> dcs;
    for (const auto& [dc, outcome] : result)
        if (outcome.ok == ok) dcs.push_back(dc);
    return dcs;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

// "DC2, DC4"
std::string dc_list(const std::vector<int>& dcs, const std::string& label_prefix) {
    std::vector<std::string> labels;
    labels.reserve(dcs.size());
    for (const int dc : dcs) labels.push_back(label_prefix + std::to_string(dc));
    return join(labels, ", ");
}

// One "DC3: why" line per failed DC.
std::string error_lines(const InterfaceTexts& texts, const DcResults& result,
                        const std::string& label_prefix) {
    std::vector<std::string> lines;
    for (const auto& [dc, outcome] : result)
        if (!outcome.ok)
            lines.push_back(
                texts.t("connectivity.error_line",
                        {{"prefix", label_prefix}, {"dc", dc}, {"error", outcome.failure}}));
    return join(lines, "\n");
}

}  // namespace

DcResults run_connectivity_test(const InterfaceTexts& texts, const std::vector<ProbeCase>& cases,
                                milliseconds timeout, std::stop_token stop) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
    DcResults results;
    // Lives outside the loop so that a lookup which outlasts its probe does not hold up the next
    // one; the joining is left to the end of the run.
    Workers lookups;
    // Results are keyed by DC, so of two cases for the same DC the later one's outcome stays.
    for (const ProbeCase& each : cases)
        results[each.dc] = probe(texts, each, tls, timeout, lookups, stop);
    return results;
}

DcResults run_cfproxy_connectivity_test(const InterfaceTexts& texts, const std::string& domain,
                                        milliseconds timeout, std::stop_token stop) {
    return run_connectivity_test(texts, cfproxy_cases(domain), timeout, std::move(stop));
}

DcResults run_cfworker_connectivity_test(const InterfaceTexts& texts, const std::string& domain,
                                         milliseconds timeout, std::stop_token stop) {
    return run_connectivity_test(texts, cfworker_cases(domain), timeout, std::move(stop));
}

DomainResults run_cfproxy_multi_test(const InterfaceTexts& texts,
                                     const std::vector<std::string>& domains, milliseconds timeout,
                                     std::stop_token stop) {
    return run_multi(domains, [&](const std::string& domain) {
        // The token is copied, not moved, because this runs once per domain and a moved-from token
        // would no longer report a stop.
        return run_cfproxy_connectivity_test(texts, domain, timeout, stop);
    });
}

DomainResults run_cfworker_multi_test(const InterfaceTexts& texts,
                                      const std::vector<std::string>& domains, milliseconds timeout,
                                      std::stop_token stop) {
    return run_multi(domains, [&](const std::string& domain) {
        return run_cfworker_connectivity_test(texts, domain, timeout, stop);
    });
}

std::pair<std::optional<std::string>, DcResults> run_cfproxy_auto_test(
    const InterfaceTexts& texts, const std::vector<std::string>& domains, milliseconds timeout,
    std::stop_token stop) {
    std::optional<std::string> chosen;
    DcResults merged;
    for (auto domain = domains.rbegin(); domain != domains.rend(); ++domain) {
        DcResults result = run_cfproxy_connectivity_test(texts, *domain, timeout, stop);
        if (dcs_with(result, true).size() == result.size()) return {*domain, std::move(result)};
        // Say the last domain passes only DC2 and the one before it only DC4. Both DCs end as
        // successes in the merge, and the earlier domain is chosen, since each later success
        // overwrites the choice. try_emplace leaves an existing entry alone, so a failure never
        // replaces a success.
        for (const auto& [dc, outcome] : result) {
            if (outcome.ok) {
                merged[dc] = outcome;
                chosen = *domain;
            } else {
                merged.try_emplace(dc, outcome);
            }
        }
    }
    return {chosen, merged};
}

ResultText connectivity_results_text(const InterfaceTexts& texts, const std::string& title_base,
                                     const DcResults& result, const std::string& domain,
                                     const std::string& label_prefix, bool auto_mode,
                                     const std::string& unavailable_message) {
    const std::vector<int> ok = dcs_with(result, true);
    const std::size_t total = CFPROXY_TEST_DCS.size();
    const MessageValue title{"title", title_base};
    // Only the domain decides the title here: with 4 of 6 DCs working the route still counts as
    // available, and the message gives the two counts.
    if (auto_mode) {
        if (domain.empty())
            return {texts.t("connectivity.unavailable", {title}), unavailable_message};
        return {texts.t("connectivity.available", {title}),
                texts.t("connectivity.auto_ok", {title, {"ok", ok.size()}, {"total", total}})};
    }
    if (ok.size() == total)
        return {texts.t("connectivity.all_ok", {title}),
                texts.t("connectivity.all_ok_domain", {{"total", total}, {"domain", domain}})};
    if (ok.empty())
        return {
            texts.t("connectivity.unavailable", {title}),
            texts.t("connectivity.none_ok",
                    {{"domain", domain}, {"errors", error_lines(texts, result, label_prefix)}})};
    return {texts.t("connectivity.partial", {title}),
            texts.t("connectivity.partial_detail",
                    {{"domain", domain},
                     {"ok_list", dc_list(ok, label_prefix)},
                     {"fail_list", error_lines(texts, result, label_prefix)}})};
}

ResultText multi_connectivity_results_text(const InterfaceTexts& texts,
                                           const std::string& title_base,
                                           const DomainResults& results,
                                           const std::string& label_prefix) {
    const std::size_t total = CFPROXY_TEST_DCS.size();
    // One domain with every DC and one with none leave all_full false and some_passed true, which
    // gives the partial heading.
    bool all_full = true;
    bool some_passed = false;
    std::vector<std::string> blocks;
    for (const auto& [domain, result] : results) {
        const std::vector<int> ok = dcs_with(result, true);
        if (ok.size() == total) {
            blocks.push_back(
                texts.t("connectivity.multi_all_ok", {{"domain", domain}, {"total", total}}));
            some_passed = true;
        } else if (ok.empty()) {
            blocks.push_back(texts.t("connectivity.multi_fail", {{"domain", domain}}));
            all_full = false;
        } else {
            // Failed DCs are listed by label only, without their reasons, unlike in the
            // single-domain text.
            blocks.push_back(
                texts.t("connectivity.multi_partial",
                        {{"domain", domain},
                         {"ok_list", dc_list(ok, label_prefix)},
                         {"fail_list", dc_list(dcs_with(result, false), label_prefix)}}));
            all_full = false;
            some_passed = true;
        }
    }
    const MessageValue title{"title", title_base};
    const std::string heading = all_full      ? texts.t("connectivity.all_ok", {title})
                                : some_passed ? texts.t("connectivity.partial", {title})
                                              : texts.t("connectivity.unavailable", {title});
    return {heading, join(blocks, "\n\n")};
}

}  // namespace quillmoor
