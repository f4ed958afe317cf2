// The four scenarios of the suite. Each runs its own peers and proxy, adds
// its rows to the table and returns its figures for the JSON file.
#pragma once

#include "bench_common.hpp"

namespace quillmoor::bench {

Json run_bulk(const Settings& settings, Table& table);
Json run_latency(const Settings& settings, Table& table);
Json run_many_sessions(const Settings& settings, Table& table);
Json run_burst(const Settings& settings, Table& table);

// The child role that holds the gateway's side of the many-sessions scenario
// in a process of its own, so neither process needs descriptors for both sides.
int serve_gateway_until_signalled(const std::string& address);

}  // namespace quillmoor::bench
