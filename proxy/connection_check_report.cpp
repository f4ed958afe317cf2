/*
 * Turns a finished CheckReport into a padded table with a verdict for people, a JSON document for
 * scripts, or a longer text that puts version, system and route settings in front of that same
 * table. The functions only read the report and keep no state between calls. Chosen routes, the
 * number of working rows and the likely cause come from the report's own methods, so the text and
 * the JSON agree on them.
 */
#include "connection_check_report.hpp"

#include <algorithm>

#include <sys/utsname.h>

namespace quillmoor {

namespace {

// Widths leave out the blank that padded() adds after a cell, so the columns start at 0, 11, 30
// and so on.
constexpr std::size_t ROW_COLUMN = 10;
constexpr std::size_t ROUTE_COLUMN = 18;

// A text wider than the column is kept whole and pushes the rest of its line to the right; the
// extra blank still keeps it apart from the next cell.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text + ' ';
}

// The line without the blanks that pad its last cell, and its line end.
std::string without_trailing_blanks(std::string line) {
    // If the line holds nothing but blanks, the search gives npos, and npos + 1 wraps to 0, so the
    // whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return line + '\n';
}

std::string verdict_line(const CheckReport& report) {
    const std::size_t working = report.working_rows();
    if (working == report.rows.size()) return "Every DC has a working route.";
    if (working == 0) {
        std::string line = "No DC has a working route: Telegram cannot connect through this proxy.";
        // The cause is asked for only when no row works; an empty text means there is none to
        // name, and the line is left out.
        const std::string_view cause = cause_text(report.likely_cause());
        if (!cause.empty()) line += "\nLikely cause: " + std::string(cause);
        return line;
    }
    std::string line = "Some DCs have no working route:";
    for (const CheckRow& row : report.rows)
        if (!row.chosen()) line += " " + row_label(row);
    return line + ". Telegram may connect, but some of its chats, files or media may not load.";
}

}  // namespace

std::string row_label(const CheckRow& row) {
    return "DC" + std::to_string(row.dc) + (row.media ? " media" : "");
}

std::string cell_text(const RouteResult& result) {
    switch (result.outcome) {
        case RouteOutcome::works:
            return "works " + std::to_string(result.elapsed.count()) + " ms";
        case RouteOutcome::refused:
            // A status of 0 stands for no HTTP answer, so the number is shown only when there is
            // one.
            return result.http_status ? "refused " + std::to_string(result.http_status) : "refused";
        case RouteOutcome::not_configured:
            return "-";
        default:
            return std::string(outcome_name(result.outcome));
    }
}

// The views point at string literals, so they stay valid after the call. With no default case,
// compilers can warn when a new cause has no sentence.
std::string_view cause_text(LikelyCause cause) {
    switch (cause) {
        case LikelyCause::none:
            return "";
        case LikelyCause::no_network:
            return "nothing answers at all: this computer seems to have no working network "
                   "connection.";
        case LikelyCause::dns_failing:
            return "no name resolves while addresses answer: name lookups (DNS) fail or are "
                   "blocked.";
        case LikelyCause::tls_intercepted:
            return "every secure connection shows a certificate that does not verify: something "
                   "on this network intercepts TLS.";
        case LikelyCause::everything_reset:
            return "every connection is reset: this network blocks them.";
    }
    return "";
}

std::string check_report_text(const CheckReport& report) {
    std::string header = padded("", ROW_COLUMN);
    // The header follows ROUTES while the cells below follow row.routes, so both must keep the
    // same order for a cell to stand under its own route.
    for (Route route : ROUTES) header += padded(std::string(route_label(route)), ROUTE_COLUMN);
    std::string text = without_trailing_blanks(header);
    for (const CheckRow& row : report.rows) {
        std::string line = padded(row_label(row), ROW_COLUMN);
        for (const RouteResult& result : row.routes)
            line += padded(cell_text(result), ROUTE_COLUMN);
        text += without_trailing_blanks(line);
    }
    text += '\n';
    for (const CheckRow& row : report.rows) {
        const auto chosen = row.chosen();
        text += row_label(row) + ": ";
        if (chosen)
            text += std::string(route_label(*chosen)) + " (" + row.result(*chosen).via + ")\n";
        else
            text += "no route works\n";
    }
    return text + '\n' + verdict_line(report) + '\n';
}

nlohmann::json check_report_json(const CheckReport& report) {
    nlohmann::json rows = nlohmann::json::array();
    for (const CheckRow& row : report.rows) {
        nlohmann::json routes = nlohmann::json::object();
        for (Route route : ROUTES) {
            const RouteResult& r = row.result(route);
            nlohmann::json entry = {{"outcome", outcome_name(r.outcome)}};
            // A route that is not configured was not tried, so it gets no time or address keys
            // instead of misleading zeros; readers must treat these keys, http_status and detail
            // as optional.
            if (r.outcome != RouteOutcome::not_configured) {
                entry["ms"] = r.elapsed.count();
                entry["via"] = r.via;
            }
            if (r.http_status) entry["http_status"] = r.http_status;
            if (!r.detail.empty()) entry["detail"] = r.detail;
            routes[std::string(route_name(route))] = std::move(entry);
        }
        const auto chosen = row.chosen();
        // Moving `routes` is fine because each row builds its own. A row without a chosen route
        // gets a JSON null, so the "route" key is present either way.
        rows.push_back(
            {{"dc", row.dc},
             {"media", row.media},
             {"routes", std::move(routes)},
             {"route", chosen ? nlohmann::json(route_name(*chosen)) : nlohmann::json()}});
    }
    // Unlike the verdict text, the JSON carries the cause even when some rows work.
    const LikelyCause cause = report.likely_cause();
    return {{"rows", std::move(rows)},
            {"working", report.working_rows()},
            {"total", report.rows.size()},
            {"status", report.exit_status()},
            {"likely_cause", cause_name(cause)}};
}

std::string check_report_for_support(const CheckReport& report, const ProxyConfig& config) {
    std::string text = "Quillmoor " + std::string(proxy_version) + "\n";
    utsname system{};
    // When uname fails, the system line is left out and the report goes on.
    if (::uname(&system) == 0)
        text += "System: " + std::string(system.sysname) + " " + system.release + " " +
                system.machine + "\n";
    std::string gateways;
    for (const auto& [dc, address] : config.dc_redirects)
        gateways += (gateways.empty() ? "" : ", ") + std::to_string(dc) + ":" + address;
    text += "Gateway addresses: " + (gateways.empty() ? "none" : gateways) + "\n";
    const auto listed = [](const std::vector<std::string>& names) {
        std::string list;
        for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
        return list.empty() ? std::string("none") : list;
    };
    text += "Worker domains: " + listed(config.cfproxy_worker_domains) + "\n";
    // The user's own domains take the place of the built-in list, and with the fallback off they
    // are not shown even if set.
    text += "Cloudflare proxy: " +
            (config.fallback_cfproxy ? "on, domains: " + (config.cfproxy_user_domains.empty()
                                                              ? std::string("built-in list")
                                                              : listed(config.cfproxy_user_domains))
                                     : std::string("off")) +
            "\n";
    text +=
        "Fake TLS: " + (config.fake_tls_domain.empty() ? "off" : config.fake_tls_domain) + "\n\n";
    return text + check_report_text(report);
}

}  // namespace quillmoor
