// A connection check's report for people (a table and a verdict in plain words) and
// for scripts (one JSON document).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connection_check.hpp"

namespace quillmoor {

// "DC2" or "DC2 media".
std::string row_label(const CheckRow& row);
// One table cell: "works 85 ms", "refused 403", "timed out", "-" when not configured.
std::string cell_text(const RouteResult& result);
// The sentence for a likely cause; empty for none.
std::string_view cause_text(LikelyCause cause);

// The table, a line per row with its chosen route, and the verdict.
std::string check_report_text(const CheckReport& report);
nlohmann::json check_report_json(const CheckReport& report);
// For someone who helps: the program's version, the system, the settings that choose the
// routes (never the secret), then check_report_text.
std::string check_report_for_support(const CheckReport& report, const ProxyConfig& config);

}  // namespace quillmoor
