// What every scenario of the benchmark suite shares: its settings, the
// secret the clients use, small statistics and the table it fills.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_crypto.hpp"

namespace quillmoor::bench {

using Clock = std::chrono::steady_clock;
using peers::Bytes;
using peers::ByteView;
using Json = nlohmann::ordered_json;

inline constexpr std::uint16_t proxy_port = 1443;
// The proxy with fake TLS ("ee"): its port, and the domain it masks as, which
// its clients also name in their ClientHello.
inline constexpr std::uint16_t fake_tls_proxy_port = 1444;
inline const std::string fake_tls_domain = "localhost";
inline const std::string secret_hex = "5eb0c0ffee5eb0c0ffee5eb0c0ffee00";
Bytes secret_bytes();

inline constexpr double kib = 1024.0;
inline constexpr double mib = 1024.0 * 1024.0;
inline constexpr double gib = 1024.0 * 1024.0 * 1024.0;

struct Settings {
    std::string proxy;   // path of quillmoor-proxy
    std::string self;    // this program, for the child roles
    bool quick = false;  // reduced sizes, for checking the harness
    std::uint64_t descriptor_hard_limit = 0;
};

double seconds_between(Clock::time_point from, Clock::time_point to);
double ms_since(Clock::time_point from);

// Nearest-rank percentile, `p` in [0, 100]; 0 for no values.
double percentile(std::vector<double> values, double p);
double share_at_most(const std::vector<double>& values, double limit);

// A few figures of the same kind, one a round, as their median and extremes.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;

    static Spread of(std::vector<double> values);
    // As "1.60 [1.55–1.66]".
    std::string text(int decimals) const;
    Json json() const;
};

// One line of the printed table; the JSON carries the same figures.
struct Row {
    std::string scenario;
    std::string figure;
    std::string value;
    std::string reference;  // what the value is set against
    std::string ratio;
    std::string target;
    std::string verdict;  // "met", "missed" or empty when there is no target
};

class Table {
public:
    void add(Row row) { rows_.push_back(std::move(row)); }
    void note(std::string text) { notes_.push_back(std::move(text)); }
    std::string render() const;
    const std::vector<std::string>& notes() const { return notes_; }

private:
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

std::string fixed(double value, int decimals);
std::string verdict(bool met);

// Now, as 2024-01-31T12:00:00Z.
std::string utc_now();
// Writes `report` to `path`, indented; false (and a message) when it cannot.
bool write_json(const std::string& path, const Json& report);

}  // namespace quillmoor::bench
