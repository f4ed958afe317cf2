/*
 * Turns start at login on and off by writing or removing one desktop entry. for_this_program()
 * fixes the entry's place, the executable and the portable flag; set_enabled() checks the path,
 * then hands the text of entry() to replace_file(). change() wraps set_enabled() for callers that
 * want a message instead of an exception.
 */
#include "autostart.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "atomic_file.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"

namespace quillmoor {

namespace fs = std::filesystem;

namespace {

// `argument` quoted for an Exec key: in double quotes, with `"`, `` ` ``, `$` and `\`
// escaped by a backslash, then every backslash doubled as the string value rule asks,
// and `%` written as `%%` so that it is no field code.
std::string exec_argument(const std::string& argument) {
    // Two passes, because two rules apply one after the other: `$` becomes `\$` in the first and
    // `\\$` in the second, and a single backslash ends as four.
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += '\\';
        if (c == '%') value += '%';
        value += c;
    }
    return value;
}

}  // namespace

Autostart::Autostart(fs::path file, fs::path program, bool portable)
    : file_(std::move(file)), program_(std::move(program)), portable_(portable) {}

Autostart Autostart::for_this_program(const AppPaths& paths) {
    std::error_code error;
    // If the link cannot be read the path stays empty, and set_enabled(true) refuses it.
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    return {config_home() / "autostart" / "quillmoor.desktop", std::move(program),
            paths.dir != standard_app_dir()};
}

bool Autostart::enabled() const {
    std::error_code error;
    return fs::exists(file_, error);
}

void Autostart::set_enabled(bool on) const {
    if (!on) {
        // Removing an entry that is not there is no error, so turning it off twice is fine.
        fs::remove(file_);
        return;
    }
    // Checked before anything is written, so a refusal leaves an existing entry alone. The bytes
    // are compared as unsigned: as signed char, those of non-ASCII letters could be negative and
    // pass for control characters.
    const std::string program = program_.string();
    // No entry that runs nothing, or a line broken inside its Exec key.
    if (program.empty() || std::ranges::any_of(program, [](unsigned char c) { return c < 0x20; }))
        throw std::runtime_error("the program's path \"" + program + "\" cannot start it at login");
    fs::create_directories(file_.parent_path());
    replace_file(file_, entry());
}

std::optional<std::string> Autostart::change(bool on) const {
    try {
        set_enabled(on);
        tray_log().info("Start at login turned {}: {}", on ? "on" : "off", file_.string());
        return std::nullopt;
    } catch (const std::exception& error) {
        tray_log().error("Cannot change the autostart entry: {}", error.what());
        return error.what();
    }
}

std::string Autostart::entry() const {
    std::string exec = exec_argument(program_.string());
    // Added after the closing quote, so that it reaches the program as a word of its own, which
    // detect_portable() compares whole.
    if (portable_) exec += " --portable";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmoor\n"
           "Comment=Local MTProto proxy for Telegram in the system tray\n"
           "Comment[ru]=Локальный MTProto-прокси для Telegram в системном трее\n"
           "Exec=" +
           exec +
           "\n"
           "Icon=quillmoor\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace quillmoor
