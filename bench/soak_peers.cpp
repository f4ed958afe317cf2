/*
 * Plays everything the proxies connect to during the soak, on loopback addresses. The DC decides
 * the fault: dc_arguments() routes each DC to an address, and behind the gateway's address the
 * host name picks the script. One server closes what it accepts, another answers as the masking
 * site, and both count what they did. faults_played() joins these counts with the gateway's
 * connection records, so that the soak can show that the planned faults took place.
 */
#include "soak_peers.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "bench_clients.hpp"

namespace quillmoor::bench {

namespace {

using asio::use_awaitable;
// Errors come back as a value next to the result, so a peer that hangs up ends a coroutine quietly
// instead of throwing.
constexpr auto as_tuple = asio::experimental::as_tuple(use_awaitable);

const std::string gateway_address = "127.0.0.10";
// An address of its own, because the port is the same as the gateway's and at accept no host name
// is known yet to tell them apart.
const std::string closing_address = "127.0.0.11";
const std::string masking_address = "127.0.0.1";  // what the masking domain, localhost, names
constexpr std::uint16_t tls_port = 443;
// The same DCs that clean_dc() in soak_sessions.cpp draws from; the two must change together.
constexpr std::int16_t clean_dcs[] = {2, 4};

// The proxy tries a DC's two gateway names in turn.
std::vector<std::string> gateway_names(std::int16_t dc) {
    const std::string primary = "kws" + std::to_string(dc);
    return {primary + ".web.telegram.org", primary + "-1.web.telegram.org"};
}

// Each faulty DC has its script under both names, so that trying the second name does not get
// round the fault.
std::map<std::string, peers::Behaviour> fault_scripts() {
    std::map<std::string, peers::Behaviour> hosts;
    for (const std::string& name : gateway_names(gateway_reset_dc))
        hosts[name] = {peers::Accept{}, peers::BreakMidFrame{1}};
    for (const std::string& name : gateway_names(gateway_stall_dc))
        hosts[name] = {peers::Accept{}, peers::StopReading{}};
    const auto refusing = gateway_names(gateway_refusing_dc);
    hosts[refusing[0]] = {peers::Redirect{"https://" + refusing[0] + "/"}, peers::Echo{}};
    hosts[refusing[1]] = {peers::Forbidden{}, peers::Echo{}};
    return hosts;
}

peers::GatewayOptions gateway_options() {
    peers::GatewayOptions options;
    options.addresses = {gateway_address};
    options.hosts = fault_scripts();
    options.keep_packets = false;
    return options;
}

// The host is put in lower case first, since host names do not depend on case.
bool is_name_of(const std::string& host, std::int16_t dc) {
    const auto names = gateway_names(dc);
    return peers::ascii_lower(host) == names[0] || peers::ascii_lower(host) == names[1];
}

}  // namespace

SoakPeers::SoakPeers()
    : gateway_(ca_, gateway_options()),
      closer_(endpoint_of(closing_address, tls_port),
              [this](tcp::socket) -> awaitable<void> {
                  // The coroutine owns the socket, so returning at once closes the connection.
                  ++closed_at_accept_;
                  co_return;
              }),
      masking_site_(endpoint_of(masking_address, tls_port),
                    [this](tcp::socket socket) -> awaitable<void> {
                        std::array<std::uint8_t, 4096> hello;
                        // One read is enough: whatever arrives first is answered, and its content
                        // is not looked at.
                        auto [read_error, count] =
                            co_await socket.async_read_some(asio::buffer(hello), as_tuple);
                        if (read_error) co_return;
                        const std::string answer = masking_answer();
                        auto [write_error, written] =
                            co_await asio::async_write(socket, asio::buffer(answer), as_tuple);
                        if (write_error) co_return;
                        ++masking_answers_;
                        // An orderly end: the site waits for the proxy to close its side.
                        socket.shutdown(tcp::socket::shutdown_send);
                        for (;;) {
                            auto [error, more] =
                                co_await socket.async_read_some(asio::buffer(hello), as_tuple);
                            // The proxy's close arrives as an error too, and ends the loop.
                            if (error) co_return;
                        }
                    }) {}

std::vector<std::string> SoakPeers::dc_arguments() const {
    std::vector<std::string> args;
    auto route = [&](std::int16_t dc, const std::string& address) {
        args.insert(args.end(), {"--dc-ip", std::to_string(dc) + ":" + address});
    };
    for (const std::int16_t dc : clean_dcs) route(dc, gateway_address);
    for (const std::int16_t dc : {gateway_reset_dc, gateway_stall_dc, gateway_refusing_dc})
        route(dc, gateway_address);
    route(gateway_closing_dc, closing_address);
    return args;
}

std::string SoakPeers::masking_domain() {
    return "localhost";
}

std::string SoakPeers::masking_answer() {
    return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Counts connections, not sessions, so the numbers need not equal the plan's. The resets are
// counted by how the connection ended, the stalls by a finished upgrade, and the refusals by host
// name alone.
std::map<Kind, std::size_t> SoakPeers::faults_played() const {
    std::map<Kind, std::size_t> played{{Kind::gateway_closes, closed_at_accept_.load()},
                                       {Kind::replay_hello, masking_answers_.load()}};
    for (const peers::GatewayConnection& c : gateway_.connections()) {
        if (is_name_of(c.host, gateway_reset_dc) && c.end_reason == "broke off mid-frame")
            ++played[Kind::gateway_reset];
        if (is_name_of(c.host, gateway_stall_dc) && c.upgraded) ++played[Kind::gateway_stall];
        if (is_name_of(c.host, gateway_refusing_dc)) ++played[Kind::gateway_refuses];
    }
    return played;
}

}  // namespace quillmoor::bench
