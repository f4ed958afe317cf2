/*
 * Small helpers for the benchmark's figures and its report: decoding the secret, timing on a
 * steady clock, statistics over samples, and output as text or JSON. The statistics take plain
 * vectors and give zeros for empty input, so a scenario without samples still yields a row. Table
 * collects rows and notes and lays them out only in render(), once the widest cell of each column
 * can be known.
 */
#include "bench_common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace quillmoor::bench {

// Two digits make one byte, so "0a" becomes 10; an odd digit at the end would be left out. stoi
// throws on a pair that does not start with a hex digit.
Bytes secret_bytes() {
    Bytes out;
    for (std::size_t i = 0; i + 1 < secret_hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(secret_hex.substr(i, 2), nullptr, 16)));
    return out;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Takes a copy, so sorting leaves the caller's order alone. With 10 values, p = 95 gives 9.5,
// rounded up to rank 10 and index 9, the largest; p = 0 is raised to rank 1, the smallest.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const auto index = static_cast<std::size_t>(std::max(1.0, rank)) - 1;
    return values[std::min(index, values.size() - 1)];
}

// A percentage, with the limit itself included: 3 of 4 values within it give 75.
double share_at_most(const std::vector<double>& values, double limit) {
    if (values.empty()) return 0;
    const auto within =
        std::count_if(values.begin(), values.end(), [&](double value) { return value <= limit; });
    return 100.0 * static_cast<double>(within) / static_cast<double>(values.size());
}

Spread Spread::of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives index 2 and a
    // median of (2 + 3) / 2 = 2.5.
    const std::size_t middle = values.size() / 2;
    const double median =
        values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {median, values.front(), values.back()};
}

std::string Spread::text(int decimals) const {
    return fixed(median, decimals) + " [" + fixed(min, decimals) + "–" + fixed(max, decimals) + "]";
}

Json Spread::json() const {
    return Json{{"median", median}, {"min", min}, {"max", max}};
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string verdict(bool met) {
    return met ? "met" : "missed";
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return text;
}

bool write_json(const std::string& path, const Json& report) {
    std::ofstream out(path);
    out << report.dump(2) << '\n';
    if (out) return true;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
}

namespace {

// Characters, not bytes: a cell may hold UTF-8, such as a spread's dash.
std::size_t display_width(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // UTF-8 continuation bytes have 10 as their top bits and are not counted, so the
        // three-byte dash in a spread has width 1.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

std::string Table::render() const {
    const std::vector<std::string> heads{"scenario", "figure", "value",  "against",
                                         "ratio",    "target", "verdict"};
    // The order must match `heads`, since widths and cells are paired by index.
    auto cells = [](const Row& r) {
        return std::vector<std::string>{r.scenario, r.figure, r.value,  r.reference,
                                        r.ratio,    r.target, r.verdict};
    };
    std::vector<std::size_t> widths;
    for (const auto& head : heads) widths.push_back(head.size());
    for (const Row& row : rows_) {
        const auto c = cells(row);
        for (std::size_t i = 0; i < c.size(); ++i)
            widths[i] = std::max(widths[i], display_width(c[i]));
    }
    auto line = [&](const std::vector<std::string>& c) {
        std::string out = "|";
        // Widths are the maximum over all cells, so the subtraction cannot go below zero. Padding
        // with setw would count bytes and misalign cells that hold a dash.
        for (std::size_t i = 0; i < c.size(); ++i)
            out += " " + c[i] + std::string(widths[i] - display_width(c[i]), ' ') + " |";
        return out + "\n";
    };
    std::string rule = "|";
    // The extra 2 covers the spaces on both sides of a cell: "scenario", 8 wide, gets at least 10
    // dashes.
    for (std::size_t width : widths) rule += std::string(width + 2, '-') + "|";
    std::string out = line(heads) + rule + "\n";
    for (const Row& row : rows_) out += line(cells(row));
    for (const auto& text : notes_) out += "  * " + text + "\n";
    return out;
}

}  // namespace quillmoor::bench
