// The fault-injection soak: the real proxy, once plain ("dd") and once with
// fake TLS ("ee"), carries thousands of sessions from the test peers for
// minutes while a share of the clients and of the gateway's connections
// misbehave; afterwards it must be whole again. Run it in a private network
// namespace (bench/soak does):
//   tests/netns-run.sh build-bench/bench/quillmoor_soak --proxy build-bench/proxy/quillmoor-proxy
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "proc_stats.hpp"
#include "proxy_run.hpp"
#include "soak_peers.hpp"
#include "soak_sessions.hpp"

namespace {

using namespace quillmoor::bench;
using namespace std::chrono_literals;

// Ten minutes at this rate make 10000 sessions, and the 0.6 minutes of a quick run make 600.
constexpr double sessions_per_minute = 1000;
constexpr double quick_minutes = 0.6;
constexpr std::size_t default_in_flight = 64;
constexpr double warm_up_share = 0.1;       // of the sessions
// A tenth of a short run would be too few sessions to bring the memory to its working level;
// warm_up_sessions() uses this as a floor, but for no more than half of the run.
constexpr std::size_t warm_up_least = 250;  // sessions, for short runs
// End level over warm-up level: a proxy at 50 MiB after warm-up may end at 55 MiB at most.
constexpr double rss_growth_allowed = 1.10;
// Time for the proxy to let go of the last clients before its descriptors are compared with the
// baseline, where a single one too many counts as a miss.
constexpr auto settle_time = 5s;
// The proxy gives a client 10 s for its init; a client that vanished within it
// is looked at only once that has passed.
constexpr auto init_silence = 12s;
// The five seconds above the minute allow for a line that comes a little late.
constexpr auto stats_wait = 65s;  // the proxy logs its statistics once a minute
constexpr std::uint16_t dd_port = 1443;
constexpr std::uint16_t ee_port = 1444;
// Counted in the log when the settle time ends and then waited for once more, so it must match the
// periodic line's text exactly.
const std::string stats_mark = "stats: total=";

struct Options {
    Settings settings;
    std::string json_path;
    std::string label;
    double minutes = 10;
    std::size_t sessions = 0;  // 0: sessions_per_minute over the minutes
    std::size_t in_flight = default_in_flight;
    // Random unless --seed is given; the seed is printed at the start and stored in the report, so
    // that a run's plan and client choices can be drawn again.
    std::uint64_t seed = std::random_device{}();
};

int usage() {
    std::fprintf(stderr,
                 "usage: quillmoor_soak --proxy PATH [--json PATH] [--label TEXT] [--quick] "
                 "[--minutes N] [--sessions N] [--in-flight N] [--seed N]\n");
    return 2;
}

// Gives nothing on an unknown argument, on an option that lacks its value at the end of the line
// and on a number that cannot be read; main() then prints the usage. Defaults that depend on other
// options are filled in after the loop, so the order of the arguments does not matter.
std::optional<Options> parse(const std::vector<std::string>& args) {
    Options o;
    bool minutes_given = false;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const bool has_value = i + 1 < args.size();
            const std::string& arg = args[i];
            if (arg == "--proxy" && has_value) {
                o.settings.proxy = args[++i];
            } else if (arg == "--json" && has_value) {
                o.json_path = args[++i];
            } else if (arg == "--label" && has_value) {
                o.label = args[++i];
            } else if (arg == "--minutes" && has_value) {
                o.minutes = std::stod(args[++i]);
                minutes_given = true;
            } else if (arg == "--sessions" && has_value) {
                o.sessions = std::stoul(args[++i]);
            } else if (arg == "--in-flight" && has_value) {
                o.in_flight = std::stoul(args[++i]);
            } else if (arg == "--seed" && has_value) {
                o.seed = std::stoull(args[++i]);
            } else if (arg == "--quick") {
                o.settings.quick = true;
            } else {
                return std::nullopt;
            }
        }
    } catch (const std::logic_error&) {
        // std::stod, std::stoul and std::stoull throw invalid_argument or out_of_range, and both
        // derive from logic_error.
        return std::nullopt;
    }
    // An explicit --minutes wins over --quick, whichever of the two comes first.
    if (o.settings.quick && !minutes_given) o.minutes = quick_minutes;
    // With --sessions the minutes still set the length, so the given number is spread evenly over
    // them; --sessions 0 is the same as leaving it out.
    if (o.sessions == 0)
        o.sessions = static_cast<std::size_t>(std::lround(o.minutes * sessions_per_minute));
    // SoakRun relies on these limits: it divides by the number of sessions, and with no workers it
    // would play nothing. Minutes so few that they round to zero sessions end here too.
    if (o.settings.proxy.empty() || o.minutes <= 0 || o.sessions == 0 || o.in_flight == 0)
        return std::nullopt;
    return o;
}

std::string mib_text(std::uint64_t bytes) {
    return fixed(static_cast<double>(bytes) / mib, 1) + " MiB";
}

double seconds_since(Clock::time_point from) {
    return seconds_between(from, Clock::now());
}

// The larger of a tenth of the run and the floor, the floor being capped at half of the run. For
// 10000 sessions that is max(1000, 250) = 1000, for 600 it is max(60, 250) = 250, and for 200 it
// is max(20, 100) = 100.
std::size_t warm_up_sessions(const Options& options) {
    const auto share = static_cast<std::size_t>(
        std::lround(warm_up_share * static_cast<double>(options.sessions)));
    return std::max(share, std::min(warm_up_least, options.sessions / 2));
}

// One proxy under the soak and what was read of it.
struct Watched {
    Watched(std::string name, ProxyRun& proxy) : name(std::move(name)), proxy(proxy) {}

    std::string name;
    // Not owned: the ProxyRun must outlive this record.
    ProxyRun& proxy;
    Sample baseline;  // before the first session
    Sample warm;      // as warm-up ends
    // The two maxima are kept apart, so memory and descriptors may come from different moments.
    Sample peak;
    Sample end;  // with every client gone and the settle time over
    std::vector<Json> timeline;
    bool died = false;
    std::size_t stats_lines_before = 0;  // when the settle time ended
    // Stays empty if no statistics line came in time, and the check then counts as missed, since
    // an empty optional never equals 0.
    std::optional<long> active;
    std::string stats_line;
    bool alive_at_end = false;
    // Empty when the proxy left no exit status; the table then says "killed".
    std::optional<int> exit_status;
    std::string final_stats;

    void note(const Sample& now) {
        peak.rss = std::max(peak.rss, now.rss);
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
    }
};

// Waits until the proxy's descriptors have stayed the same for a second: its
// pools have filled (or given up, for the DCs whose gateway refuses).
Sample settled(const ProxyRun& proxy) {
    // A proxy that never comes to rest does not hold up the run: after 15 s the latest sample is
    // taken as it is.
    const auto deadline = Clock::now() + 15s;
    Sample last = sample(proxy.pid());
    int steady = 0;
    while (steady < 4 && Clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
        const Sample now = sample(proxy.pid());
        // Four equal readings in a row, 250 ms apart, make up the second; one that differs starts
        // the count again at zero.
        steady = now.descriptors == last.descriptors ? steady + 1 : 0;
        last = now;
    }
    return last;
}

// Cuts out the whole line around a position. On the last line, which may lack its newline, find()
// gives npos, and the huge length that results is cut by substr() to what is left.
std::string line_at(const std::string& log, std::size_t at) {
    const std::size_t start = log.rfind('\n', at);
    const std::size_t begin = start == std::string::npos ? 0 : start + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

// Gives an empty string when the text does not occur, and active_in() turns that into no value.
std::string last_line_with(const std::string& log, const std::string& text) {
    const std::size_t at = log.rfind(text);
    return at == std::string::npos ? "" : line_at(log, at);
}

// The space at the front of the key keeps a longer name that merely ends in "active=" from
// matching. std::stol stops at the first character after the number.
std::optional<long> active_in(const std::string& stats_line) {
    const std::string key = " active=";
    const std::size_t at = stats_line.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stol(stats_line.substr(at + key.size()));
}

// The proxy logs its counters once a minute, and the interval is no option of
// the program: the first line after the settle time tells connections_active.
void read_next_stats(Watched& w) {
    // One line more than were there when the settle time ended, so an older line, written while
    // clients were still connected, cannot be taken for the answer. On a timeout the fields stay
    // empty.
    if (!w.proxy.wait_for_log(stats_mark, w.stats_lines_before + 1, stats_wait)) return;
    w.stats_line = last_line_with(w.proxy.log(), stats_mark);
    w.active = active_in(w.stats_line);
}

void stop(Watched& w) {
    // Asked before stop(), since afterwards no proxy runs and one that died early would look the
    // same as one that was stopped.
    w.alive_at_end = w.proxy.running();
    // The log that stop() returns is searched instead of an earlier copy, because the final
    // statistics come only as the proxy ends.
    const std::string log = w.proxy.stop();
    w.exit_status = w.proxy.exit_status();
    w.final_stats = last_line_with(log, "Final stats:");
}

// Every session's outcome and when the sessions started against their schedule.
class SoakRun {
public:
    // The outcomes get their full size here, so each worker can later write its own element
    // without a lock and nothing moves. The options are kept by reference and must outlive the
    // run.
    SoakRun(const Options& options, const Targets& targets, std::vector<Watched*> watched)
        : options_(options),
          plan_(plan_sessions(options.sessions, warm_up_sessions(options), options.seed)),
          outcomes_(options.sessions),
          player_(targets, silent_, options.seed),
          watched_(std::move(watched)) {}

    // Plays the whole plan and returns once every outcome is final. One thread watches the proxies
    // while the workers take sessions from a shared counter; the vanished clients are judged last,
    // when nobody adds to them any more.
    void run() {
        // The short lead lets the threads come up before the first session is due. Both the start
        // and the interval must be set before a thread exists, since due() reads them without a
        // lock.
        start_ = Clock::now() + 200ms;
        // Ten minutes and 10000 sessions give 600 / 10000 = 0.06 s between two starts.
        interval_ = std::chrono::duration<double>(options_.minutes * 60.0 /
                                                  static_cast<double>(options_.sessions));
        std::thread monitor([this] { watch(); });
        std::vector<std::thread> workers;
        // A worker plays one session at a time, so the number of workers is itself the limit on
        // sessions in flight.
        for (std::size_t i = 0; i < options_.in_flight; ++i)
            workers.emplace_back([this] { work(); });
        for (std::thread& worker : workers) worker.join();
        {
            // Set under the lock the monitor waits with; otherwise the wake-up could fall between
            // its look at the flag and its sleep, and be lost.
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
        // After this join the values that the monitor alone writes can be read without a lock.
        monitor.join();
        // Replaces the provisional text of the vanished sessions, such as "mid-init", with what
        // became of their connections. It also drops those connections, which is why it must come
        // before the settle time and the last sample.
        for (auto& [index, outcome] : silent_.settle_all(init_silence))
            outcomes_[index].text = outcome;
    }

    const std::vector<Kind>& plan() const { return plan_; }
    const std::vector<Outcome>& outcomes() const { return outcomes_; }
    double played_seconds() const { return played_seconds_; }
    double max_lag_seconds() const { return max_lag_seconds_; }
    std::size_t max_in_flight() const { return max_in_flight_; }
    std::size_t max_silent() const { return max_silent_; }

private:
    // The time follows from the index alone, so one late session does not push back the ones after
    // it: at 0.06 s apart, session 1000 is due 60 s after the start.
    Clock::time_point due(std::size_t index) const {
        return start_ +
               std::chrono::duration_cast<Clock::duration>(interval_ * static_cast<double>(index));
    }

    void work() {
        for (;;) {
            // The atomic increment gives each index to exactly one worker. The counter runs past
            // the end of the plan, once for each worker that leaves.
            const std::size_t index = next_++;
            if (index >= plan_.size()) return;
            // Returns at once when the time has already passed, which happens when all workers
            // were busy; the delay then shows up as lag.
            std::this_thread::sleep_until(due(index));
            note_start(index);
            // A failing session comes back as an "error: ..." outcome and not as an exception, so
            // the two counters below stay right.
            outcomes_[index] = player_.play(plan_[index], index);
            --in_flight_;
            ++done_;
        }
    }

    void note_start(std::size_t index) {
        const double lag = seconds_between(due(index), Clock::now());
        // The maximum uses the value this increment returned, so it is exact even if other
        // sessions start or end before the lock is taken.
        const std::size_t now_in_flight = ++in_flight_;
        std::lock_guard lock(mutex_);
        max_lag_seconds_ = std::max(max_lag_seconds_, lag);
        max_in_flight_ = std::max(max_in_flight_, now_in_flight);
    }

    // Reads the proxies every second: peaks, the level when warm-up ends, and
    // a line of progress now and then.
    void watch() {
        // The due time of the first session after warm-up. The vanishing clients are planned
        // within the warm-up, so the memory held for them is already part of the level read then.
        const auto warm_end = due(warm_up_sessions(options_));
        // Counted in ticks of about a second: every 30 for runs of two minutes or more, every 10
        // for shorter ones.
        const int report_every = options_.minutes >= 2 ? 30 : 10;
        bool warm_taken = false;
        for (int tick = 1;; ++tick) {
            {
                std::unique_lock lock(mutex_);
                // False means that a second went by without the end of the run. The lock is given
                // up before the proxies are read, so that starting sessions do not wait for it.
                if (wake_.wait_for(lock, 1s, [this] { return finished_; })) break;
            }
            // True on one tick only, the first one at or after the end of warm-up.
            const bool warm_now = !warm_taken && Clock::now() >= warm_end;
            warm_taken = warm_taken || warm_now;
            // Sampled once a tick; the count only grows during the run, so at most the last
            // second's additions go unseen.
            max_silent_ = std::max(max_silent_, silent_.size());
            for (Watched* w : watched_) read(*w, warm_now, tick);
            if (tick % report_every == 0) report_progress();
        }
        played_seconds_ = seconds_since(start_);
    }

    void read(Watched& w, bool warm_now, int tick) {
        // A proxy that could not be read once is left alone from then on, which also keeps the
        // message below from coming every second.
        if (w.died) return;
        try {
            const Sample now = sample(w.proxy.pid());
            w.note(now);
            if (warm_now) w.warm = now;
            // Every fifth reading is enough for the timeline; the peaks take in all of them.
            if (tick % 5 == 0)
                w.timeline.push_back(Json{{"s", tick}, {"rss", now.rss}, {"fds", now.descriptors}});
        } catch (const std::exception& error) {
            w.died = true;
            std::fprintf(stderr, "soak: proxy %s cannot be read: %s\n", w.name.c_str(),
                         error.what());
        }
    }

    void report_progress() {
        std::string text = "soak: " + std::to_string(done_.load()) + "/" +
                           std::to_string(plan_.size()) + " sessions, " +
                           std::to_string(in_flight_.load()) + " in flight, " +
                           std::to_string(silent_.size()) + " silent";
        // Shows the last timeline entry and not a fresh reading, so the numbers may be a few ticks
        // old. The timeline needs no lock, as the monitor thread both fills it and reads it here.
        for (const Watched* w : watched_)
            if (!w->died && !w->timeline.empty())
                text += "; " + w->name + " " + mib_text(w->timeline.back()["rss"]) + " " +
                        std::to_string(static_cast<std::size_t>(w->timeline.back()["fds"])) +
                        " fds";
        std::fprintf(stderr, "%s (load %s)\n", text.c_str(), load_average().c_str());
    }

    const Options& options_;
    const std::vector<Kind> plan_;
    std::vector<Outcome> outcomes_;
    // Declared before the player, which keeps a reference to it.
    SilentConnections silent_;
    const SessionPlayer player_;
    std::vector<Watched*> watched_;
    Clock::time_point start_;
    std::chrono::duration<double> interval_{};
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::size_t> done_{0};
    // Guards finished_, max_lag_seconds_ and max_in_flight_.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    double max_lag_seconds_ = 0;
    std::size_t max_in_flight_ = 0;
    // This and played_seconds_ belong to the monitor thread until run() has joined it.
    std::size_t max_silent_ = 0;
    double played_seconds_ = 0;
};

// The outcomes of one kind of session.
struct Tally {
    std::size_t sessions = 0;
    std::map<std::string, std::size_t> outcomes;
    std::size_t unexpected = 0;
    std::string first_unexpected;
    std::uint64_t bytes_checked = 0;

    // Joins the outcomes in alphabetical order, for example "error: timeout 1; no answer 299".
    std::string summary() const {
        std::string text;
        for (const auto& [outcome, count] : outcomes)
            text += (text.empty() ? "" : "; ") + outcome + " " + std::to_string(count);
        return text;
    }
};

// Matches plan and outcomes by index, so it may run only after SoakRun::run(). A kind that was not
// planned gets no entry, and readers have to check for that.
std::map<Kind, Tally> tally(const SoakRun& run) {
    std::map<Kind, Tally> tallies;
    for (std::size_t i = 0; i < run.plan().size(); ++i) {
        const Kind kind = run.plan()[i];
        const Outcome& outcome = run.outcomes()[i];
        Tally& t = tallies[kind];
        ++t.sessions;
        ++t.outcomes[outcome.text];
        t.bytes_checked += outcome.bytes_checked;
        // The right-hand side runs only for an unexpected outcome; it counts it and is true for
        // the first one alone, whose text is then kept.
        if (!info(kind).expected.contains(outcome.text) && t.unexpected++ == 0)
            t.first_unexpected = "session " + std::to_string(i) + ": " + outcome.text;
    }
    return tallies;
}

// The checks, each a table row; counts the ones missed.
class Verdicts {
public:
    explicit Verdicts(Table& table) : table_(table) {}

    // Fills in the row's verdict and records the check under its name for the JSON report. Names
    // must differ, as a second check with the same name would replace the first in the map.
    void add(Row row, bool met, const std::string& name) {
        row.verdict = verdict(met);
        table_.add(std::move(row));
        checks_[name] = met;
        if (!met) ++missed_;
    }
    std::size_t missed() const { return missed_; }
    Json json() const { return Json(checks_); }

private:
    Table& table_;
    std::map<std::string, bool> checks_;
    std::size_t missed_ = 0;
};

// Both clean kinds share one row, and each fault kind that was played gets its own. Kinds missing
// from a very short run are passed over and do not count as missed.
void judge_sessions(const std::map<Kind, Tally>& tallies, const std::map<Kind, std::size_t>& played,
                    Verdicts& verdicts) {
    std::size_t clean = 0, exact = 0;
    std::uint64_t bytes = 0;
    for (const Kind kind : {Kind::clean_dd, Kind::clean_ee}) {
        if (!tallies.contains(kind)) continue;
        const Tally& t = tallies.at(kind);
        clean += t.sessions;
        // A clean kind expects nothing but the exact echo, so whatever is not unexpected was
        // exact.
        exact += t.sessions - t.unexpected;
        bytes += t.bytes_checked;
    }
    verdicts.add({"sessions", "unfaulted, every byte echoed exactly",
                  std::to_string(exact) + " of " + std::to_string(clean),
                  fixed(static_cast<double>(bytes) / mib, 1) + " MiB checked", "", "all", ""},
                 exact == clean, "unfaulted_sessions_exact");
    for (const KindInfo& kind : kinds()) {
        if (is_clean(kind.kind) || !tallies.contains(kind.kind)) continue;
        const Tally& t = tallies.at(kind.kind);
        // For information only: the number played by the far side has no part in the verdict.
        const std::string far_side =
            played.contains(kind.kind) ? "; far side: " + std::to_string(played.at(kind.kind)) : "";
        verdicts.add({"faults", kind.name, std::to_string(t.sessions), t.summary() + far_side, "",
                      "expected outcomes", ""},
                     t.unexpected == 0, std::string("fault: ") + kind.name);
    }
}

void judge_proxy(const Watched& w, Verdicts& verdicts) {
    const std::string group = "proxy " + w.name;
    verdicts.add({group, "still running, then exit status after SIGINT",
                  w.exit_status ? std::to_string(*w.exit_status) : "killed",
                  w.alive_at_end ? "running at the end" : "NOT running at the end", "", "0", ""},
                 w.alive_at_end && w.exit_status == 0, w.name + ": alive and exit 0");
    // Compared for equality, not against a limit: a descriptor left open fails the check, and so
    // does a pool that did not fill up again to its old size.
    verdicts.add({group, "open descriptors", std::to_string(w.end.descriptors),
                  std::to_string(w.baseline.descriptors) + " before the first session, peak " +
                      std::to_string(w.peak.descriptors),
                  "", "= before", ""},
                 w.end.descriptors == w.baseline.descriptors, w.name + ": descriptors");
    // 20 MiB after warm-up and 21 MiB at the end give 1.05, which passes; 23 MiB would give 1.15
    // and fail. With no warm-up level the ratio is 0, so the check below asks for a level above
    // zero as well.
    const double ratio =
        w.warm.rss > 0 ? static_cast<double>(w.end.rss) / static_cast<double>(w.warm.rss) : 0;
    verdicts.add({group, "resident memory", mib_text(w.end.rss),
                  mib_text(w.warm.rss) + " after warm-up, peak " + mib_text(w.peak.rss) +
                      ", at start " + mib_text(w.baseline.rss),
                  fixed(ratio, 2), "<= " + fixed(rss_growth_allowed, 2), ""},
                 w.warm.rss > 0 && ratio <= rss_growth_allowed, w.name + ": resident memory");
    verdicts.add(
        {group, "connections_active", w.active ? std::to_string(*w.active) : "no stats line",
         "first stats line after the settle time", "", "0", ""},
        w.active == 0, w.name + ": connections_active");
}

Json watched_json(const Watched& w) {
    auto sample_json = [](const Sample& s) {
        return Json{{"rss_bytes", s.rss}, {"descriptors", s.descriptors}};
    };
    // Values that were never read become null, so that a reader can tell them from a true 0.
    return Json{{"baseline", sample_json(w.baseline)},
                {"after_warm_up", sample_json(w.warm)},
                {"peak", sample_json(w.peak)},
                {"end", sample_json(w.end)},
                {"connections_active", w.active ? Json(*w.active) : Json(nullptr)},
                {"stats_line", w.stats_line},
                {"alive_at_end", w.alive_at_end},
                {"exit_status", w.exit_status ? Json(*w.exit_status) : Json(nullptr)},
                {"final_stats", w.final_stats},
                {"timeline", w.timeline}};
}

Json tallies_json(const std::map<Kind, Tally>& tallies, const std::map<Kind, std::size_t>& played) {
    // An explicit object, so that even an empty tally is written as {} and not as null.
    Json out = Json::object();
    for (const auto& [kind, t] : tallies)
        out[info(kind).name] = Json{
            {"sessions", t.sessions},
            {"share", info(kind).share},
            {"outcomes", t.outcomes},
            {"unexpected", t.unexpected},
            {"first_unexpected", t.first_unexpected},
            {"bytes_checked", t.bytes_checked},
            {"far_side_played", played.contains(kind) ? Json(played.at(kind)) : Json(nullptr)}};
    return out;
}

// Runs the soak from start to exit status. The order carries the meaning: baseline before the
// first session, all clients gone before the last sample, and both proxies stopped before the far
// side is asked what it saw.
int soak(const Options& options) {
    const auto began = Clock::now();
    Json report{{"started", utc_now()},
                {"label", options.label},
                {"quick", options.settings.quick},
                {"seed", options.seed},
                {"cores", sysconf(_SC_NPROCESSORS_ONLN)},
                {"load_average_at_start", load_average()}};
    // Created before the proxies, which connect to it as they start, and destroyed after them.
    SoakPeers peers;
    std::vector<std::string> ee_arguments = peers.dc_arguments();
    ee_arguments.insert(ee_arguments.end(), {"--fake-tls-domain", SoakPeers::masking_domain()});
    ProxyRun dd(options.settings, peers.ca_file(), peers.dc_arguments(), dd_port);
    ProxyRun ee(options.settings, peers.ca_file(), ee_arguments, ee_port);
    Watched dd_watch("dd", dd), ee_watch("ee", ee);
    // The peak starts from the baseline, so it is never below it, even if no later reading
    // succeeds.
    for (Watched* w : {&dd_watch, &ee_watch}) w->baseline = w->peak = settled(w->proxy);

    std::fprintf(stderr, "soak: %zu sessions over %.0f s, at most %zu in flight, seed %llu\n",
                 options.sessions, options.minutes * 60, options.in_flight,
                 static_cast<unsigned long long>(options.seed));
    const Targets targets{dd_port, ee_port, SoakPeers::masking_domain(),
                          SoakPeers::masking_answer()};
    SoakRun run(options, targets, {&dd_watch, &ee_watch});
    run.run();

    std::this_thread::sleep_for(settle_time);
    // Both proxies are sampled and their lines counted before either is waited for, since that
    // wait can take over a minute and the second proxy's sample would come far too late.
    for (Watched* w : {&dd_watch, &ee_watch}) {
        w->end = sample(w->proxy.pid());
        w->stats_lines_before = w->proxy.count_in_log(stats_mark);
    }
    for (Watched* w : {&dd_watch, &ee_watch}) read_next_stats(*w);
    // Only now, since the statistics line above needs a running proxy.
    for (Watched* w : {&dd_watch, &ee_watch}) stop(*w);

    const auto tallies = tally(run);
    const auto played = peers.faults_played();
    const auto violations = peers.violations();
    Table table;
    Verdicts verdicts(table);
    table.add({"sessions", "played", std::to_string(options.sessions),
               fixed(run.played_seconds(), 0) + " s, at most " +
                   std::to_string(run.max_in_flight()) + " in flight, " +
                   std::to_string(run.max_silent()) + " vanished held open at most",
               "", "", ""});
    judge_sessions(tallies, played, verdicts);
    judge_proxy(dd_watch, verdicts);
    judge_proxy(ee_watch, verdicts);
    verdicts.add({"gateway", "protocol violations", std::to_string(violations.size()),
                  std::to_string(peers.gateway_connections()) + " connections" +
                      (violations.empty() ? "" : "; first: " + violations.front()),
                  "", "0", ""},
                 violations.empty(), "gateway protocol violations");
    // Goes straight to the table and not through Verdicts, so that the sum does not count itself.
    table.add({"failures", "checks missed", std::to_string(verdicts.missed()), "", "", "0",
               verdict(verdicts.missed() == 0)});
    table.note("warm-up: the first " + std::to_string(warm_up_sessions(options)) +
               " sessions, the same mix but with every vanishing client, whom the proxy then "
               "holds to the end; its level is read as the next session is due");
    table.note(
        "far side: frames broken off, connections left unanswered after the upgrade, "
        "upgrades refused, connections closed at accept, masking-site answers; the "
        "proxy's pool fills count too");
    table.note(
        "connections_active from the proxy's own statistics line, logged once a minute "
        "(no option shortens it)");
    table.note("schedule: the latest start came " + fixed(run.max_lag_seconds(), 1) +
               " s after its time; seed " + std::to_string(options.seed) + "; load " +
               load_average() + (options.settings.quick ? "; QUICK MODE" : ""));

    report["sessions"] =
        Json{{"planned", options.sessions},           {"minutes", options.minutes},
             {"in_flight_limit", options.in_flight},  {"max_in_flight", run.max_in_flight()},
             {"max_vanished_held", run.max_silent()}, {"max_start_lag_s", run.max_lag_seconds()},
             {"played_s", run.played_seconds()}};
    report["kinds"] = tallies_json(tallies, played);
    report["proxies"] = Json{{"dd", watched_json(dd_watch)}, {"ee", watched_json(ee_watch)}};
    report["gateway"] =
        Json{{"connections", peers.gateway_connections()}, {"violations", violations}};
    report["checks"] = verdicts.json();
    report["checks_missed"] = verdicts.missed();
    report["seconds"] = seconds_since(began);
    report["load_average_at_end"] = load_average();
    report["finished"] = utc_now();
    report["table"] = table.render();
    std::cout << table.render() << std::flush;
    // A report that cannot be written makes the run fail, even with every check met.
    if (!options.json_path.empty() && !write_json(options.json_path, report)) return 1;
    return verdicts.missed() == 0 ? 0 : 1;
}

}  // namespace

// The exit status is 0 when every check was met, 1 when one was missed or an error ended the run,
// and 2 for wrong arguments.
int main(int argc, char** argv) {
    const auto options = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) return usage();
    // Writing to a connection that the proxy has closed is part of the soak; without this the
    // signal would end the whole program instead of letting the write fail with an error.
    std::signal(SIGPIPE, SIG_IGN);
    // Comes before any connection exists: the sessions, the vanished clients held open and the far
    // side's ends of the connections all take descriptors in this one process.
    raise_descriptor_limit();
    try {
        return soak(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "soak: %s\n", error.what());
        return 1;
    }
}
