// The tray's start-up over arbitrary bytes in config.json: load_config (a
// broken file is kept aside as config.json.bad), then the start-up step
// (settings written back, a fresh log, its first lines), all in a private
// application folder with copies of the message catalogs.
#include "fuzz_support.hpp"

#include "app_paths.hpp"
#include "config_file.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "startup.hpp"

#include <cstdio>

#include <spdlog/sinks/null_sink.h>

using namespace quillmoor;
namespace fs = std::filesystem;

namespace {

const AppPaths& paths() {
    static const AppPaths app{fuzz::scratch_dir() / "app"};
    return app;
}

std::shared_ptr<spdlog::sinks::sink> quiet_sink() {
    static const auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    return sink;
}

InterfaceTexts& texts() {
    static InterfaceTexts texts(fuzz::scratch_dir() / "i18n");
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path dir = fuzz::scratch_dir();
    fs::create_directories(dir / "i18n");
    for (const char* catalog : {"en.json", "ru.json"})
        fs::copy_file(fs::path(QUILLMOOR_SOURCE_DIR) / "ui" / "i18n" / catalog,
                      dir / "i18n" / catalog);
    // The start-up step also logs to standard output in a development build.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    // With a writer attached, early warnings go to the log, not to standard error.
    root_sinks().set_sinks({quiet_sink()});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool has_file = !(in.byte() & 1);
    std::error_code ignored;
    fs::remove(paths().config_file(), ignored);
    fs::path kept = paths().config_file();
    kept += ".bad";
    fs::remove(kept, ignored);
    paths().ensure_dirs();
    if (has_file) fuzz::write_file(paths().config_file(), in.rest());

    const TraySettings settings = load_config(paths(), texts());
    const TrayConfig cfg = settings.to_json();
    FUZZ_CHECK(cfg.is_object());
    const TrayConfig defaults = default_config().to_json();
    for (const auto& [key, value] : defaults.items()) FUZZ_CHECK(cfg.contains(key));

    bootstrap(paths(), settings);
    FUZZ_CHECK(fs::exists(paths().log_file()));
    masked_settings(cfg);
    root_sinks().set_sinks({quiet_sink()});
    return 0;
}
