// What the connection check of scripts/screenshots.sh meets: the test gateway on port 443
// of the given loopback addresses, playing gateway, Worker and Cloudflare-proxied names,
// with a certificate for every host the rules name from a fresh test CA. Once it listens it
// writes that CA to CA_FILE for the tray program to trust; it runs until SIGTERM or SIGINT.
//
//   check_demo_gateway CA_FILE ADDRESS[,ADDRESS...] RULE...
//
// A RULE answers the upgrades for one Host: HOST=ANSWER, or fronted:HOST=ANSWER for those
// whose TLS server name is another (domain fronting). ANSWER is 101, 403, or close (the
// connection ends unanswered).
#include <signal.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_ca.hpp"
#include "test_gateway.hpp"

namespace {

using namespace quillmoor::peers;

struct Rule {
    std::string host;
    bool fronted = false;
    UpgradeAnswer answer;
};

UpgradeAnswer answer_named(const std::string& name) {
    if (name == "101") return Accept{};
    if (name == "403") return Forbidden{};
    if (name == "close") return Refuse{};
    throw std::invalid_argument("unknown answer " + name);
}

Rule parse_rule(std::string text) {
    Rule rule;
    const std::string fronted = "fronted:";
    if (text.starts_with(fronted)) {
        rule.fronted = true;
        text.erase(0, fronted.size());
    }
    const auto equals = text.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("no HOST=ANSWER: " + text);
    rule.host = text.substr(0, equals);
    rule.answer = answer_named(text.substr(equals + 1));
    return rule;
}

std::vector<std::string> split_at_commas(const std::string& list) {
    std::vector<std::string> items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
}

// Blocked before any thread starts, so that every thread inherits the mask and only
// serve's sigwait takes them.
sigset_t block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        throw std::runtime_error("cannot block SIGTERM and SIGINT");
    return signals;
}

// Under another name first, so that whoever waits for the file never reads half of it.
void publish_ca(const TestCa& ca, const std::filesystem::path& to) {
    std::filesystem::path partial = to;
    partial += ".partial";
    std::filesystem::copy_file(ca.ca_path(), partial,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(partial, to);
}

void serve(const std::filesystem::path& ca_file, const std::string& addresses,
           const std::vector<Rule>& rules) {
    const sigset_t stop = block_stop_signals();
    std::vector<std::string> hosts;
    hosts.reserve(rules.size());
    for (const Rule& rule : rules) hosts.push_back(rule.host);
    const TestCa ca(hosts);
    GatewayOptions options;
    options.addresses = split_at_commas(addresses);
    TestGateway gateway(ca, options);
    for (const Rule& rule : rules) {
        if (rule.fronted)
            gateway.script_fronted(rule.host, {rule.answer});
        else
            gateway.script(rule.host, {rule.answer});
    }
    publish_ca(ca, ca_file);
    int received = 0;
    sigwait(&stop, &received);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: check_demo_gateway CA_FILE ADDRESS[,ADDRESS...] "
                     "[fronted:]HOST=101|403|close...\n";
        return 2;
    }
    try {
        std::vector<Rule> rules;
        for (int i = 3; i < argc; ++i) rules.push_back(parse_rule(argv[i]));
        serve(argv[1], argv[2], rules);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "check_demo_gateway: " << error.what() << "\n";
        return 1;
    }
}
