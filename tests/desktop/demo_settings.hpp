// The settings the desktop tests run the tray program with.
#pragma once

#include <filesystem>
#include <string>

#include "tray_fixture.hpp"

namespace quillmoor::test {

// Marks the IPv6 notice as given: the program shows it only without this file.
inline std::filesystem::path ipv6_marker(const std::filesystem::path& app_dir) {
    return app_dir / ".ipv6_warned";
}

// Writes the program's folder `app_dir`: the proxy on 127.0.0.1:`port` with `secret`,
// every DC on loopback, no connection pool, no Cloudflare, no update check, English;
// the first-run window and the IPv6 notice taken as seen.
inline void write_demo_settings(const std::filesystem::path& app_dir, int port,
                                const std::string& secret) {
    std::filesystem::create_directories(app_dir);
    write_file(app_dir / "config.json",
               R"({"port": )" + std::to_string(port) +
                   R"(, "host": "127.0.0.1", )"
                   R"("dc_ip": ["2:127.0.0.1", "4:127.0.0.1"], "pool_size": 0, "cfproxy": false, )"
                   R"("check_updates": false, "language": "en", "secret": ")" +
                   secret + "\"}");
    write_file(app_dir / ".first_run_done_mtproto", "");
    write_file(ipv6_marker(app_dir), "");
}

}  // namespace quillmoor::test
