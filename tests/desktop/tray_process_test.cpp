// The tray program as users meet it: the real binary started on a desktop of the
// test's own (tests/desktop/desktop-session.sh), its tray icon clicked, its boxes
// and clipboard read from outside, its folder and log inspected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_settings.hpp"
#include "desktop_driver.hpp"
#include "eventually.hpp"
#include "process.hpp"
#include "tray_fixture.hpp"

namespace quillmoor::test {
namespace {

namespace fs = std::filesystem;

// Every wait polls its condition up to this long.
constexpr auto WAIT = 10s;
// How long a window that should not come is given to come anyway.
constexpr auto SETTLE = 1s;

constexpr const char* HANDLER_ENTRY = "quillmoor-test-tg.desktop";

// A loopback port nothing listens on.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

std::string random_secret() {
    std::random_device random;
    std::string secret;
    for (int i = 0; i < 32; ++i) secret += "0123456789abcdef"[random() % 16];
    return secret;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A build of the tray program: the development one or the packaged one (IS_FROZEN).
struct TrayProgram {
    const char* name;
    const char* path;
};

constexpr TrayProgram PACKAGED{"Packaged", QUILLMOOR_PACKAGED_TRAY};

// Both, unless this tree's own program is the packaged one.
std::vector<TrayProgram> tray_programs() {
#ifdef QUILLMOOR_DEVELOPMENT_TRAY
    return {{"Development", QUILLMOOR_DEVELOPMENT_TRAY}, PACKAGED};
#else
    return {PACKAGED};
#endif
}

std::string program_name(const ::testing::TestParamInfo<TrayProgram>& info) {
    return info.param.name;
}

void PrintTo(const TrayProgram& program, std::ostream* out) {
    *out << program.name;
}

class TrayProgramTest : public ::testing::TestWithParam<TrayProgram> {
protected:
    void SetUp() override {
        write_demo_settings(app_dir_, port_, secret_);
        fs::create_directories(data_home_ / "applications");
        fs::create_directories(runtime_dir_);
        fs::permissions(runtime_dir_, fs::perms::owner_all);
    }

    // The folders a desktop session's programs read, all private to the test, so that
    // the machine's own desktop entries, default applications and session bus do not
    // count. X-Generic makes xdg-mime and xdg-open read the XDG files themselves.
    std::vector<std::string> session_env() const {
        return {"XDG_CONFIG_HOME=" + config_home_.string(),
                "XDG_CONFIG_DIRS=" + config_home_.string(),
                "XDG_DATA_HOME=" + data_home_.string(),
                "XDG_DATA_DIRS=" + data_home_.string(),
                "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
                "XDG_CURRENT_DESKTOP=X-Generic",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string()};
    }

    std::unique_ptr<ChildProcess> start() const {
        return std::make_unique<ChildProcess>(GetParam().path, std::vector<std::string>{},
                                              session_env());
    }

    // The program's icon once the tray host has docked it.
    std::optional<WindowId> wait_for_icon(const ChildProcess& program) const {
        std::optional<WindowId> icon;
        eventually([&] { return (icon = tray_icon(program.pid())).has_value(); }, WAIT);
        return icon;
    }

    // The program's open menu (its only undocked window while nothing else is shown).
    std::optional<WindowId> open_menu(const ChildProcess& program) const {
        const auto icon = wait_for_icon(program);
        if (!icon) return std::nullopt;
        click(*icon, 3);
        std::vector<WindowId> menus;
        eventually([&] { return !(menus = undocked_windows(program.pid())).empty(); }, WAIT);
        if (menus.size() != 1) return std::nullopt;
        return menus.front();
    }

    std::optional<WindowId> wait_for_box(const ChildProcess& program,
                                         const std::string& title) const {
        std::vector<WindowId> boxes;
        eventually([&] { return !(boxes = windows_titled(program.pid(), title)).empty(); }, WAIT);
        if (boxes.size() != 1) return std::nullopt;
        return boxes.front();
    }

    // Answers the box with Return and waits until it is gone.
    bool answer(const ChildProcess& program, const WindowId& box) const {
        press_keys_in(box, {"Return"});
        return eventually(
            [&] {
                const auto open = visible_windows(program.pid());
                return std::find(open.begin(), open.end(), box) == open.end();
            },
            WAIT);
    }

    std::string log() const { return read_file(app_dir_ / "proxy.log"); }

    bool wait_for_log(const std::string& text) const {
        return eventually([&] { return contains(log(), text); }, WAIT);
    }

    // The messages of the tray's own log lines, in order.
    std::vector<std::string> tray_lines() const {
        const std::string logger = "  quillmoor-tray  ";
        std::vector<std::string> messages;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (const auto at = line.find(logger); at != std::string::npos)
                messages.push_back(line.substr(at + logger.size()));
        return messages;
    }

    // The tray's last lines are those of an Exit that went all the way, and the lock is gone.
    void expect_orderly_end() const {
        const auto lines = tray_lines();
        ASSERT_GE(lines.size(), 3u) << log();
        EXPECT_EQ(
            std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"User requested exit", "Proxy stopped", "Tray app exited"}))
            << log();
        EXPECT_TRUE(lock_files().empty());
    }

    std::vector<fs::path> lock_files() const {
        std::vector<fs::path> locks;
        for (const auto& entry : fs::directory_iterator(app_dir_))
            if (entry.path().extension() == ".lock") locks.push_back(entry.path());
        return locks;
    }

    fs::path lock_of(const ChildProcess& program) const {
        return app_dir_ / (std::to_string(program.pid()) + ".lock");
    }

    // SIGTERM, which the tray treats as Exit; the exit status.
    static std::optional<int> stop(ChildProcess& program) {
        program.signal(SIGTERM);
        return program.wait_exit(WAIT);
    }

    // The proxy link with `secret` in the secret's place.
    std::string link_with(const std::string& secret) const {
        return "tg://proxy?server=127.0.0.1&port=" + std::to_string(port_) + "&secret=dd" + secret;
    }
    std::string link() const { return link_with(secret_); }
    std::string masked_link() const { return link_with("********"); }

    // Runs the program without a display: it serves until SIGINT, then ends cleanly.
    void expect_console_run_until_sigint() const {
        const ScopedEnv no_display("DISPLAY", std::nullopt);
        const ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
        const ScopedEnv no_platform("QT_QPA_PLATFORM", std::nullopt);
        const auto program = start();

        ASSERT_TRUE(wait_for_log(
            "ERROR  quillmoor-tray  No system tray or image support is available; running in "
            "console mode"))
            << log();
        EXPECT_TRUE(eventually([&] { return accepts_connections(port_); }, WAIT));
        EXPECT_TRUE(fs::exists(lock_of(*program)));

        program->signal(SIGINT);
        EXPECT_EQ(program->wait_exit(WAIT), 0);
        EXPECT_TRUE(lock_files().empty());
        EXPECT_FALSE(accepts_connections(port_));
    }

    const TempDir root_;
    const fs::path config_home_ = root_ / "config";
    const fs::path data_home_ = root_ / "data";
    const fs::path runtime_dir_ = root_ / "runtime";
    const fs::path app_dir_ = config_home_ / "Quillmoor";
    const int port_ = free_port();
    const std::string secret_ = random_secret();
};

// ---- The default item: Telegram's own handler, or the clipboard ----

// A stand-in for Telegram: a desktop entry for tg: links whose command writes each
// link it is given, one a line, to a file.
class TgHandlerTest : public TrayProgramTest {
protected:
    void SetUp() override {
        TrayProgramTest::SetUp();
        const fs::path script = root_ / "tg-handler.sh";
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + handed_.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        write_file(data_home_ / "applications" / HANDLER_ENTRY,
                   "[Desktop Entry]\nType=Application\nName=Telegram stand-in\nExec=" +
                       script.string() + " %u\nMimeType=x-scheme-handler/tg;\nNoDisplay=true\n");
        const auto registered =
            run_tool("xdg-mime", {"default", HANDLER_ENTRY, "x-scheme-handler/tg"}, session_env());
        ASSERT_EQ(registered.status, 0);
    }

    const fs::path handed_ = root_ / "handed-links";
};

TEST_P(TgHandlerTest, LeftClickHandsTheLinkToTheRegisteredHandler) {
    // The registration lands in the private folders and the query the program runs finds it.
    EXPECT_TRUE(contains(read_file(config_home_ / "mimeapps.list"),
                         std::string("x-scheme-handler/tg=") + HANDLER_ENTRY));
    ASSERT_EQ(run_tool("xdg-mime", {"query", "default", "x-scheme-handler/tg"}, session_env()).out,
              std::string(HANDLER_ENTRY) + "\n");

    const auto program = start();
    const auto icon = wait_for_icon(*program);
    ASSERT_TRUE(icon) << "no tray icon docked";
    click(*icon, 1);

    ASSERT_TRUE(eventually([&] { return read_file(handed_).ends_with("\n"); }, WAIT))
        << "the handler was not run";
    EXPECT_EQ(read_file(handed_), link() + "\n");
    ASSERT_TRUE(wait_for_log("Opening " + masked_link() + " with " + HANDLER_ENTRY)) << log();
    EXPECT_FALSE(contains(log(), secret_)) << log();
    EXPECT_FALSE(contains(log(), "Copying")) << log();
    EXPECT_EQ(clipboard_text(), "");
    EXPECT_TRUE(windows_titled(program->pid(), "Quillmoor").empty());
}

TEST_P(TrayProgramTest, LeftClickWithoutHandlerCopiesTheLinkAndConfirms) {
    ASSERT_EQ(run_tool("xdg-mime", {"query", "default", "x-scheme-handler/tg"}, session_env()).out,
              "");

    const auto program = start();
    const auto icon = wait_for_icon(*program);
    ASSERT_TRUE(icon) << "no tray icon docked";
    click(*icon, 1);

    ASSERT_TRUE(wait_for_box(*program, "Quillmoor")) << "no confirmation box";
    EXPECT_EQ(clipboard_text(), link());
    EXPECT_TRUE(contains(log(), "Copying " + masked_link() + "\n")) << log();
    EXPECT_FALSE(contains(log(), secret_)) << log();
}

// ---- Start and end ----

TEST_P(TrayProgramTest, ExitFromTheMenuStopsInOrderAndRemovesTheLock) {
    const auto program = start();
    const auto menu = open_menu(*program);
    ASSERT_TRUE(menu) << "no menu opened";
    ASSERT_TRUE(fs::exists(lock_of(*program)));

    // With no item chosen yet, Up picks the menu's last item, Exit.
    press_keys({"Up", "Return"});

    EXPECT_EQ(program->wait_exit(WAIT), 0);
    expect_orderly_end();
}

TEST_P(TrayProgramTest, ExitWithTheSettingsWindowOpenEndsInOrder) {
    const auto program = start();
    ASSERT_TRUE(open_menu(*program)) << "no menu opened";
    // Up from no choice picks Exit, then Start at login, Open log and Settings.
    press_keys({"Up", "Up", "Up", "Up", "Return"});
    ASSERT_TRUE(wait_for_box(*program, "Quillmoor settings")) << "no settings window";

    EXPECT_EQ(stop(*program), 0);
    expect_orderly_end();
}

// A development program never counts another instance's lock as live; only the
// packaged one refuses a second start.
class PackagedTrayProgramTest : public TrayProgramTest {};

TEST_P(PackagedTrayProgramTest, SecondInstanceSaysSoAndLeavesTheFirstAlone) {
    const auto first = start();
    ASSERT_TRUE(wait_for_icon(*first)) << "no tray icon docked";
    ASSERT_TRUE(wait_for_log("Tray icon running")) << log();
    const std::string log_before = log();

    const auto second = start();
    const auto box = wait_for_box(*second, "quillmoor");
    ASSERT_TRUE(box) << "the second instance showed no box";
    EXPECT_FALSE(second->wait_exit(0ms)) << "exited before its box was answered";
    EXPECT_TRUE(answer(*second, *box));
    EXPECT_EQ(second->wait_exit(WAIT), 0);

    EXPECT_FALSE(first->wait_exit(0ms)) << "the first instance ended";
    EXPECT_TRUE(tray_icon(first->pid()));
    EXPECT_EQ(lock_files(), std::vector<fs::path>{lock_of(*first)});
    EXPECT_EQ(log(), log_before);
}

TEST_P(TrayProgramTest, ConsoleModeWithoutDisplayRunsTheProxyUntilSigint) {
    expect_console_run_until_sigint();
}

TEST_P(TrayProgramTest, SettingsOfTheWrongKindTakeTheirDefaults) {
    auto cfg = nlohmann::ordered_json::parse(read_file(app_dir_ / "config.json"));
    cfg["verbose"] = "yes";
    cfg["log_max_mb"] = "5";
    cfg["buf_kb"] = nullptr;
    write_file(app_dir_ / "config.json", cfg.dump());
    expect_console_run_until_sigint();
}

// ---- The IPv6 notice, given once ----

TEST_P(TrayProgramTest, Ipv6NoticeComesOnceAndIsRemembered) {
    fs::remove(ipv6_marker(app_dir_));
    {
        const auto program = start();
        const auto notice = wait_for_box(*program, "Quillmoor");
        ASSERT_TRUE(notice) << "no IPv6 notice";
        EXPECT_TRUE(fs::exists(ipv6_marker(app_dir_)));
        EXPECT_TRUE(answer(*program, *notice));
        ASSERT_EQ(stop(*program), 0);
    }

    const auto program = start();
    ASSERT_TRUE(wait_for_icon(*program)) << "no tray icon docked";
    ASSERT_TRUE(wait_for_log("Tray icon running")) << log();
    std::this_thread::sleep_for(SETTLE);
    EXPECT_TRUE(windows_titled(program->pid(), "Quillmoor").empty()) << "the notice came again";
}

INSTANTIATE_TEST_SUITE_P(Builds, TrayProgramTest, ::testing::ValuesIn(tray_programs()),
                         program_name);
INSTANTIATE_TEST_SUITE_P(Builds, TgHandlerTest, ::testing::ValuesIn(tray_programs()), program_name);
INSTANTIATE_TEST_SUITE_P(Builds, PackagedTrayProgramTest, ::testing::Values(PACKAGED),
                         program_name);

}  // namespace
}  // namespace quillmoor::test
