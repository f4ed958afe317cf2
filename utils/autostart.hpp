// Starting the tray at login: an XDG autostart entry. The file is the setting; nothing
// else keeps whether it is on, so an entry deleted by hand reads as off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app_paths.hpp"

namespace quillmoor {

class Autostart {
public:
    // The entry `file`, which starts `program` (an absolute path), with --portable when
    // `portable`.
    Autostart(std::filesystem::path file, std::filesystem::path program, bool portable);
    // This program's entry, config_home()/autostart/quillmoor.desktop: the running
    // executable, portable when `paths` is not the standard folder.
    static Autostart for_this_program(const AppPaths& paths);

    bool enabled() const;
    // Writes the entry atomically, or removes it; throws on failure, which leaves the entry
    // as it was.
    void set_enabled(bool on) const;
    // set_enabled, logged: nothing when it is done, else why not.
    std::optional<std::string> change(bool on) const;

    // The entry's text.
    std::string entry() const;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::filesystem::path program_;
    bool portable_;
};

}  // namespace quillmoor
