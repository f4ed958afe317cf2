// The tray program on a Wayland desktop of the test's own
// (tests/desktop/wayland-session.sh): its icon registers with the
// StatusNotifierWatcher on the session bus, and waybar's tray shows it until the
// program ends. With QUILLMOOR_WAYLAND_SHOT naming a file, the test also saves there
// a PNG of the bar's end holding the icon (scripts/wayland-screenshot.sh).
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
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
constexpr auto WAIT = 30s;

// waybar.json's bar: 32 pixels along the top of sway.config's 1280x800 screen.
constexpr int BAR_WIDTH = 1280;
constexpr int BAR_HEIGHT = 32;
// How much of the bar's right end the saved shot holds.
constexpr int SHOT_WIDTH = 160;

constexpr int PORT = 1443;
constexpr const char* SECRET = "0123456789abcdef0123456789abcdef";

std::string region(int x, int width) {
    return std::to_string(x) + ",0 " + std::to_string(width) + "x" + std::to_string(BAR_HEIGHT);
}

// An RGB picture as grim writes it in the PPM format.
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;

    static Picture from_ppm(const std::string& ppm) {
        std::istringstream in(ppm);
        std::string magic;
        int max_value = 0;
        Picture picture;
        in >> magic >> picture.width >> picture.height >> max_value;
        in.get();  // The one blank that ends the header.
        picture.rgb.assign(std::istreambuf_iterator<char>(in), {});
        const auto size = static_cast<std::size_t>(picture.width) * picture.height * 3;
        if (magic != "P6" || max_value != 255 || picture.rgb.size() != size)
            throw std::runtime_error("grim wrote no picture");
        return picture;
    }

    std::string pixel(int x, int y) const {
        return rgb.substr((static_cast<std::size_t>(y) * width + x) * 3, 3);
    }

    // The columns that hold a pixel unlike the top left one, the bar's background.
    std::vector<int> marked_columns() const {
        std::vector<int> columns;
        const std::string background = pixel(0, 0);
        for (int x = 0; x < width; ++x)
            for (int y = 0; y < height; ++y)
                if (pixel(x, y) != background) {
                    columns.push_back(x);
                    break;
                }
        return columns;
    }
};

Picture bar() {
    const auto shot = run_tool("grim", {"-t", "ppm", "-g", region(0, BAR_WIDTH), "-"});
    if (shot.status != 0) throw std::runtime_error("grim failed");
    return Picture::from_ppm(shot.out);
}

bool bar_is_empty() {
    return bar().marked_columns().empty();
}

std::optional<nlohmann::json> bus_data(const std::vector<std::string>& busctl_args) {
    std::vector<std::string> args{"--user", "--json=short"};
    args.insert(args.end(), busctl_args.begin(), busctl_args.end());
    const auto answer = run_tool("busctl", args);
    if (answer.status != 0) return std::nullopt;
    return nlohmann::json::parse(answer.out).at("data");
}

// The items that the watcher holds, each as "BUS-NAME/OBJECT-PATH".
std::vector<std::string> registered_items() {
    const auto items =
        bus_data({"get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                  "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
    return items ? items->get<std::vector<std::string>>() : std::vector<std::string>{};
}

// The process that owns the item's bus name.
std::optional<pid_t> owner_of(const std::string& item) {
    const auto pid =
        bus_data({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", "s", item.substr(0, item.find('/'))});
    if (!pid) return std::nullopt;
    return pid->at(0).get<pid_t>();
}

// Saves the bar's right end once the icon there has stopped changing.
void save_shot(const std::string& file) {
    std::string last;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string now = bar().rgb;
            return std::exchange(last, now) == now;
        },
        WAIT));
    const auto saved = run_tool("grim", {"-g", region(BAR_WIDTH - SHOT_WIDTH, SHOT_WIDTH), file});
    EXPECT_EQ(saved.status, 0) << "grim did not save " << file;
}

class WaylandTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* why = std::getenv("WAYLAND_SESSION_UNAVAILABLE")) GTEST_SKIP() << why;
        write_demo_settings(app_dir_, PORT, SECRET);
    }

    // Under LeakSanitizer (the asan tree) the program's exit status counts what Qt's
    // libraries keep at exit on Wayland unless those are suppressed.
    std::unique_ptr<ChildProcess> start() const {
        return std::make_unique<ChildProcess>(
            QUILLMOOR_TRAY, std::vector<std::string>{},
            std::vector<std::string>{
                // No QT_QPA_PLATFORM: with only Wayland there, the program picks it.
                "XDG_CONFIG_HOME=" + config_home_.string(),
                std::string("LSAN_OPTIONS=suppressions=") + QT_WAYLAND_LEAK_SUPPRESSIONS});
    }

    std::string log() const { return read_file(app_dir_ / "proxy.log"); }

    const TempDir root_;
    const fs::path config_home_ = root_ / "config";
    const fs::path app_dir_ = config_home_ / "Quillmoor";
};

TEST_F(WaylandTrayTest, IconRegistersAsStatusNotifierItemAndShowsInWaybarUntilExit) {
    ASSERT_TRUE(registered_items().empty());
    ASSERT_TRUE(bar_is_empty()) << "the bar shows something before the program runs";

    const auto program = start();
    std::vector<std::string> items;
    ASSERT_TRUE(eventually([&] { return !(items = registered_items()).empty(); }, WAIT))
        << "no item registered\n"
        << log();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(owner_of(items.front()), program->pid()) << items.front();
    std::vector<int> icon;
    ASSERT_TRUE(eventually([&] { return !(icon = bar().marked_columns()).empty(); }, WAIT))
        << "waybar shows no icon";
    EXPECT_GT(icon.front(), BAR_WIDTH / 2) << "the icon is not in the tray at the bar's right";
    if (const char* shot = std::getenv("QUILLMOOR_WAYLAND_SHOT")) save_shot(shot);

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(WAIT), 0);
    EXPECT_TRUE(eventually([] { return registered_items().empty(); }, WAIT));
    EXPECT_TRUE(eventually(bar_is_empty, WAIT)) << "the icon stayed in the bar";
}

}  // namespace
}  // namespace quillmoor::test
