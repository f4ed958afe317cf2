// The benchmark suite: bulk throughput cost, added latency, many idle
// sessions and the start-up burst, each measured against its reference in
// the same run, printed as one table and written as JSON. Run it in a
// private network namespace (bench/run does):
//   tests/netns-run.sh build-bench/bench/quillmoor_bench --proxy build-bench/proxy/quillmoor-proxy
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>

#include "bench_common.hpp"
#include "proc_stats.hpp"
#include "scenarios.hpp"

namespace {

using namespace quillmoor::bench;

// One row of the suite. `name` is matched against `--only`, labels the progress lines and is the
// scenario's key in the report; `run` gets the settings and the one table shared by all scenarios,
// and returns the JSON stored under that key.
struct Scenario {
    const char* name;
    Json (*run)(const Settings&, Table&);
};

// Scenarios run in this order, whatever order `--only` lists them in. Names must stay unique,
// since a second scenario of the same name would overwrite the first one's report entry; the list
// in usage() is separate text to keep in step.
const std::vector<Scenario> scenarios{{"bulk", run_bulk},
                                      {"latency", run_latency},
                                      {"many", run_many_sessions},
                                      {"burst", run_burst}};

int usage() {
    std::fprintf(stderr,
                 "usage: quillmoor_bench --proxy PATH [--json PATH] [--quick] "
                 "[--only bulk,latency,many,burst] [--label TEXT]\n");
    return 2;
}

// Empty pieces and duplicates vanish: "bulk,,many" gives {bulk, many}. After the last piece find()
// returns npos, which is clamped to the text's size, so `start` becomes size + 1 and ends the
// loop. An empty text gives an empty set, which main takes as no filter.
std::set<std::string> split_names(const std::string& text) {
    std::set<std::string> names;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        if (end > start) names.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

}  // namespace

// Exits with 2 on bad arguments, 1 if a scenario threw or the JSON could not be written, and 0
// otherwise.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Has to come before the option loop, which would reject `--serve-gateway` and print the
    // usage.
    if (args.size() == 2 && args[0] == "--serve-gateway")
        return serve_gateway_until_signalled(args[1]);

    Settings settings;
    std::string json_path, label;
    std::set<std::string> only;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option that needs a value but stands last matches no branch below and so ends in
        // usage().
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--proxy" && has_value)
            settings.proxy = args[++i];
        else if (args[i] == "--json" && has_value)
            json_path = args[++i];
        else if (args[i] == "--only" && has_value)
            only = split_names(args[++i]);
        else if (args[i] == "--label" && has_value)
            label = args[++i];
        else if (args[i] == "--quick")
            settings.quick = true;
        else
            return usage();
    }
    if (settings.proxy.empty()) return usage();
    // Checked before anything runs, so a mistyped name costs no measuring time.
    for (const auto& name : only)
        if (std::none_of(scenarios.begin(), scenarios.end(),
                         [&](const Scenario& s) { return name == s.name; }))
            return usage();
    // By default, writing to a connection whose peer has closed would kill the process; ignored,
    // the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Resolved here because /proc/self means whichever process opens it: the link itself, handed
    // to another program, would name that program.
    settings.self = std::filesystem::read_symlink("/proc/self/exe");
    const DescriptorLimit limit = raise_descriptor_limit();
    settings.descriptor_hard_limit = limit.hard;

    Json report{{"started", utc_now()},
                {"label", label},
                {"quick", settings.quick},
                {"cores", sysconf(_SC_NPROCESSORS_ONLN)},
                {"load_average_at_start", load_average()},
                {"descriptor_limit", Json{{"soft", limit.soft}, {"hard", limit.hard}}}};
    Table table;
    bool all_ran = true;
    for (const Scenario& scenario : scenarios) {
        if (!only.empty() && !only.contains(scenario.name)) continue;
        std::fprintf(stderr, "bench: %s ... (load %s)\n", scenario.name, load_average().c_str());
        const auto started = Clock::now();
        // A scenario that throws costs only its own result: the error takes its place in the
        // report and the table, the loop goes on, and `all_ran` turns the exit status to 1.
        try {
            report["scenarios"][scenario.name] = scenario.run(settings, table);
            report["scenarios"][scenario.name]["seconds"] = seconds_between(started, Clock::now());
        } catch (const std::exception& error) {
            all_ran = false;
            report["scenarios"][scenario.name] = Json{{"error", error.what()}};
            table.add({scenario.name, "FAILED", error.what(), "", "", "", ""});
        }
        std::fprintf(stderr, "bench: %s took %.0f s\n", scenario.name,
                     seconds_between(started, Clock::now()));
    }
    report["load_average_at_end"] = load_average();
    report["finished"] = utc_now();
    // The note must be added before render(), or it would be missing from both the printed table
    // and the report's copy. The averages are read back from the report so that the two agree.
    table.note("load average (1, 5, 15 min) at start " +
               std::string(report["load_average_at_start"]) + ", at end " +
               std::string(report["load_average_at_end"]) + "; " +
               std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores" +
               (settings.quick ? "; QUICK MODE: reduced sizes, figures not comparable" : ""));
    report["table"] = table.render();
    std::cout << table.render() << std::flush;
    // Written after the table is printed, so a failed write still leaves the figures on stdout.
    if (!json_path.empty() && !write_json(json_path, report)) return 1;
    return all_ran ? 0 : 1;
}
