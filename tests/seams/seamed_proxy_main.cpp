// quillmoor-proxy for tests: the same program, with the fixed public
// addresses it knows replaced from the environment, so that every route of a
// test stays on loopback.
//   QUILLMOOR_TEST_DC_DEFAULT_IPS="1=127.0.0.41,2=127.0.0.42"
//   QUILLMOOR_TEST_CFPROXY_DOMAINS_URL="https://127.0.0.1:1/cfproxy-domains.txt"
#include "balancer.hpp"
#include "cli.hpp"
#include "config.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

void replace_dc_default_ips(const char* table) {
    quillmoor::DC_DEFAULT_IPS.clear();
    std::istringstream entries(table);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        const auto equals = entry.find('=');
        quillmoor::DC_DEFAULT_IPS[std::stoi(entry.substr(0, equals))] = entry.substr(equals + 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* table = std::getenv("QUILLMOOR_TEST_DC_DEFAULT_IPS"))
        replace_dc_default_ips(table);
    if (const char* url = std::getenv("QUILLMOOR_TEST_CFPROXY_DOMAINS_URL"))
        quillmoor::CFPROXY_DOMAINS_URL = url;
    quillmoor::exit_process(quillmoor::run_cli(argc, argv));
}
