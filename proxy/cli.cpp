// The command-line program: options, settings, logging, and the engine
// until interrupted.
#include "cli.hpp"

#include "config.hpp"
#include "connection_check.hpp"
#include "connection_check_report.hpp"
#include "engine.hpp"
#include "log_file.hpp"
#include "logging.hpp"
#include "stats.hpp"
#include "text.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <CLI/CLI.hpp>

#include <asio/signal_set.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

using namespace quillmoor;

// Holds the values the command line writes into. An option that is not given leaves its member as
// initialised here, so these initialisers are the defaults. The proxy member goes on to
// build_proxy_config; this program uses the rest itself.
struct Options {
    ProxyChoices proxy;
    std::vector<std::string> fallback_ip;
    bool no_cfproxy = false;
    bool verbose = false;
    std::string log_file;
    double log_max_mb = DEFAULT_LOG_MAX_MB;
    int log_backups = 1;
    double keepalive = 120;
    bool check = false;
    bool json = false;
};

// The kernel takes at most 32767 s of quiet before the first probe: half the bound.
constexpr int MIN_KEEPALIVE = 2, MAX_KEEPALIVE = 65534;

const std::string DEFAULT_DC_IP_EXAMPLE = "2:" + std::string(DEFAULT_GATEWAY_IP);

// Binds each option to a member of `o` by reference, so `o` must outlive the parse. CLI11 copies
// option_defaults into an option when it is added, which is why the take-last policy is set before
// the first add_option.
void define_options(CLI::App& app, Options& o) {
    ProxyChoices& p = o.proxy;
    // Wide enough that every option that shares its line with its text stands two spaces
    // apart from it, which is how help2man tells them apart for the manual page.
    app.get_formatter()->column_width(32);
    app.set_version_flag("--version", app.get_name() + " " + std::string(proxy_version),
                         "Print the program's name and version and exit");
    // As with most command lines, a later value of an option wins.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Each occurrence of a repeatable option takes exactly one value.
    auto repeatable = [&](const char* name, std::vector<std::string>& into, const char* type,
                          const std::string& help) {
        // A vector option would otherwise go on to take the arguments after its first value.
        // TakeAll overrides the take-last default, which would keep just the final occurrence:
        // "--dc-ip A --dc-ip B" gives both A and B.
        app.add_option(name, into, help)
            ->type_name(type)
            ->type_size(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };
    app.add_option("--port", p.port, "Listen port (default " + std::to_string(DEFAULT_PORT) + ")")
        ->type_name("PORT");
    app.add_option("--host", p.host, "Listen host (default " + std::string(DEFAULT_HOST) + ")")
        ->type_name("HOST");
    // From the environment, a secret stays out of the process list that every user reads.
    app.add_option("--secret", p.secret,
                   "MTProto proxy secret (32 hex chars). Auto-generated if not provided.")
        ->type_name("SECRET")
        ->envname("QUILLMOOR_PROXY_SECRET");
    repeatable("--dc-ip", p.dc_ip, "DC:IP",
               "Target IP for a DC, e.g. --dc-ip " + DEFAULT_DC_IP_EXAMPLE);
    repeatable("--fallback-ip", o.fallback_ip, "DC:IP",
               "Address of a DC for the Worker and direct TCP fallbacks in place of the built-in "
               "one (repeatable)");
    app.add_flag("-v,--verbose", o.verbose, "Debug logging");
    app.add_option("--log-file", o.log_file, "Log to file with rotation (default: stderr only)")
        ->type_name("PATH");
    app.add_option("--log-max-mb", o.log_max_mb,
                   "Max log file size in MB before rotation (default " +
                       std::to_string(DEFAULT_LOG_MAX_MB) + ")")
        ->type_name("MB");
    app.add_option("--log-backups", o.log_backups,
                   "Number of rotated log files to keep (min 1; rotation needs at least one "
                   "backup to bound size)")
        ->type_name("N");
    // The option counts in KB while DEFAULT_BUFFER_SIZE is in bytes, hence the division in the
    // help text.
    app.add_option("--buf-kb", p.buf_kb,
                   "Socket send/recv buffer size in KB (default " +
                       std::to_string(DEFAULT_BUFFER_SIZE / 1024) + ")")
        ->type_name("KB");
    app.add_option("--pool-size", p.pool_size,
                   "WS connection pool size per DC (default " + std::to_string(DEFAULT_POOL_SIZE) +
                       ", min 0)")
        ->type_name("N");
    repeatable("--cfproxy-domain", p.cfproxy_domains, "DOMAIN",
               "User defined Cloudflare-proxied domain for WS fallback (repeatable for multiple "
               "domains)");
    repeatable("--cfproxy-worker-domain", p.cfproxy_worker_domains, "DOMAIN",
               "Cloudflare Worker domain for WS fallback (tried before other fallback methods, "
               "repeatable for multiple domains)");
    app.add_option("--keepalive", o.keepalive,
                   "Seconds after which a connection whose peer fell silent is closed "
                   "(default 120, min 2)")
        ->type_name("SECONDS");
    app.add_flag("--no-cfproxy", o.no_cfproxy, "Disable Cloudflare proxy fallback");
    app.add_option("--fake-tls-domain", p.fake_tls_domain,
                   "Enable Fake TLS (ee-secret) masking with the given SNI domain, e.g. "
                   "example.com")
        ->type_name("DOMAIN");
    app.add_flag("--proxy-protocol", p.proxy_protocol,
                 "Accept PROXY protocol v1 header (for use behind nginx/haproxy with "
                 "proxy_protocol on)");
    // The returned option is kept so that --json can name it as a requirement: --json without
    // --check is a parse error and ends in usage_error.
    auto* check = app.add_flag("--check", o.check,
                               "Check which routes to Telegram work from this network for each "
                               "DC, print the table and the verdict, and exit (0: every DC has a "
                               "route, 1: some have none, 2: none has one)");
    app.add_flag("--json", o.json, "With --check, print the result as one JSON document")
        ->needs(check);
}

// "--buf-kb" for "buf_kb".
std::string option_name(std::string key) {
    std::ranges::replace(key, '_', '-');
    return "--" + key;
}

// Returns the secret to use, or throws std::invalid_argument with the message to print.
std::string checked_secret(const std::string& given) {
    // An empty secret means that none was given, so a random one is made and skips the checks
    // below.
    if (given.empty()) return ProxyConfig::random_secret();
    // The length is measured after stripping, and the stripped text is what gets returned.
    std::string secret(strip(given));
    if (secret.size() != 32)
        throw std::invalid_argument("Secret must be exactly 32 hex characters");
    // Finds the first character that is no hex digit; npos means there is none. 31 digits and a
    // "g" pass the length test but fail here. Both letter cases are accepted and the text is
    // returned in the case it was given.
    if (secret.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("Secret must be valid hex");
    return secret;
}

// Attaches the console first and the optional file second. An exception from the file's part
// reaches run_cli, which prints it and gives up before an engine exists.
void set_up_logging(const Options& o, const std::string& secret) {
    set_root_level(o.verbose ? spdlog::level::debug : spdlog::level::info);
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(make_formatter(LOG_FMT_CONSOLE));
    root_sinks().add_sink(console);
    if (!o.log_file.empty()) {
        // The terminal shows the secret (that is how a user learns it); the file never holds it.
        auto file = build_log_handler(o.log_file, o.log_max_mb, o.log_backups);
        file->set_formatter(make_formatter(LOG_FMT_CONSOLE));
        // The mask has to be in place before the file is attached, or a line logged in between
        // could put the secret in the file.
        mask_secret_in_log(secret);
        attach_log_file(std::move(file));
    }
}

// Prints the usage line and the parser's message to stderr. Status 2 sets a malformed command line
// apart from a setting with a bad value, for which run_cli returns 1.
int usage_error(const CLI::App& app, const CLI::ParseError& error) {
    std::cerr << CLI::Formatter().make_usage(&app, app.get_name()) << app.get_name()
              << ": error: " << error.what() << '\n';
    return 2;
}

// Runs the engine until it ends or an interrupt arrives; returns the exit status.
int serve(ProxyConfig config, std::map<int, std::string> dc_addresses, Seconds keepalive) {
    EngineSettings settings;
    settings.config = std::move(config);
    settings.endpoints.dc_addresses = std::move(dc_addresses);
    settings.timeouts.keepalive = Keepalive::within(keepalive);
    // Declared before the engine, so it is destroyed after it, and it can still be read for the
    // summary once the run is over.
    Stats stats;
    Engine engine(std::move(settings), stats);
    StopEvent stop;
    bool interrupted = false;
    // The signals are waited for on the engine's own loop, so the handler runs only while that
    // loop runs. Registering them also replaces their default action, which would end the process
    // on the spot.
    asio::signal_set signals(engine.loop(), SIGINT, SIGTERM);
    // The wait is armed once: the first SIGINT or SIGTERM asks the engine to stop, and later ones
    // find no handler but still do not kill the process while `signals` exists.
    signals.async_wait([&](const asio::error_code& ec, int) {
        // An error here means that the wait was cancelled, not that a signal came.
        if (ec) return;
        interrupted = true;
        stop.set();
    });
    try {
        engine.run(stop);
    } catch (const std::exception& error) {
        std::cerr << "quillmoor-proxy: " << error.what() << '\n';
        return 1;
    }
    // The flag tells an interrupt from a run that ended by itself; both return 0, but only the
    // interrupt logs the final statistics.
    if (interrupted) engine_log().info("Shutting down. Final stats: {}", stats.summary());
    return 0;
}

// DC_DEFAULT_IPS with the --fallback-ip entries in place of their DCs', in the dotted form
// that a connect takes.
std::map<int, std::string> fallback_addresses(const std::vector<std::string>& entries) {
    // Works on a copy, so the built-in table stays as it is and DCs without an entry keep their
    // address.
    std::map<int, std::string> addresses = DC_DEFAULT_IPS;
    for (const auto& [dc, given] : parse_dc_ip_list(entries, "--fallback-ip")) {
        in_addr address{};
        ::inet_aton(given.c_str(), &address);
        char dotted[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        // Replaces the address of a DC in the table, or adds the DC when the table lacks it.
        addresses[dc] = dotted;
    }
    return addresses;
}

// Probes every route of every DC and prints what works; returns the check's exit status.
int check_connections(ProxyConfig config, std::map<int, std::string> dc_addresses, bool json) {
    CheckSettings settings;
    settings.config = std::move(config);
    settings.dc_addresses = std::move(dc_addresses);
    const CheckReport report = run_connection_check(settings);
    // Prints either the JSON or the text, not both, so the JSON is not mixed with the table.
    if (json)
        std::cout << check_report_json(report).dump(2) << '\n';
    else
        std::cout << check_report_text(report);
    return report.exit_status();
}

}  // namespace

// Works in stages that each may end the program: parse, build and check the settings, then either
// run the connection check or set up logging and serve. Help and version return 0, a parse error
// 2, a refused setting or failed logging setup 1.
int quillmoor::run_cli(int argc, char** argv) {
    CLI::App app("Telegram MTProto WebSocket Bridge Proxy", "quillmoor-proxy");
    Options options;
    define_options(app, options);
    try {
        // CLI11 reports --help and --version by throwing too, and their types derive from
        // ParseError. Their handlers must therefore stand before the general one, or both would be
        // printed as usage errors.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& error) {
        return usage_error(app, error);
    }

    // An empty list falls back to the entries that a fresh ProxyChoices starts with.
    if (options.proxy.dc_ip.empty()) options.proxy.dc_ip = ProxyChoices{}.dc_ip;
    options.proxy.cfproxy = !options.no_cfproxy;
    ProxyConfig config;
    std::map<int, std::string> dc_addresses;
    try {
        // Assigns the whole config, so the secret can be stored in it only afterwards.
        config = build_proxy_config(options.proxy);
        dc_addresses = fallback_addresses(options.fallback_ip);
        // A check starts no listener: it needs neither a secret nor a log file.
        if (!options.check) {
            config.secret = checked_secret(options.proxy.secret);
            check_log_file_limits(options.log_max_mb, options.log_backups);
            // Written as a negated "within" test so that NaN, for which every comparison is false,
            // is refused as well. 2 and 65534 pass, 1.9 does not.
            if (!(options.keepalive >= MIN_KEEPALIVE && options.keepalive <= MAX_KEEPALIVE))
                throw std::out_of_range("--keepalive must be between " +
                                        std::to_string(MIN_KEEPALIVE) + " and " +
                                        std::to_string(MAX_KEEPALIVE));
        }
    } catch (const SettingRangeError& error) {
        // The error names the setting by its key, which option_name turns into the option as the
        // user types it.
        std::cerr << option_name(error.range.key) << " must be " << error.range.text() << '\n';
        return 1;
    } catch (const std::logic_error& error) {
        // std::invalid_argument from checked_secret and std::out_of_range from the keepalive test
        // both derive from std::logic_error and end here.
        std::cerr << error.what() << '\n';
        return 1;
    }
    if (options.check)
        return check_connections(std::move(config), std::move(dc_addresses), options.json);
    // Reached only when serving, since a check has returned by now.
    if (!is_plain_ascii(config.fake_tls_domain)) {
        std::cerr << "Fake TLS domain must be plain ASCII (write an international name in its "
                     "xn-- form)\n";
        return 1;
    }
    try {
        // Logging comes before serve so that the engine's first lines have somewhere to go, and
        // reads the secret while `config` still holds it: the call below moves it away.
        set_up_logging(options, config.secret);
    } catch (const std::exception& error) {
        std::cerr << "quillmoor-proxy: " << error.what() << '\n';
        return 1;
    }
    return serve(std::move(config), std::move(dc_addresses), Seconds(options.keepalive));
}

// std::_Exit runs no destructors or atexit handlers and need not write out buffered output, so the
// log sinks and then the open C output streams are flushed first.
void quillmoor::exit_process(int status) {
    root_sinks().flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
