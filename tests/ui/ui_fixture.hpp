// What the window and tray tests share: a private application folder, the
// catalogs of the source tree, message boxes that record instead of showing,
// and a desktop that opens nothing.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_paths.hpp"
#include "gui_thread.hpp"
#include "i18n.hpp"
#include "live_config.hpp"
#include "loopback_proxy.hpp"
#include "message_box.hpp"
#include "source_texts.hpp"
#include "tray_app.hpp"
#include "tray_fixture.hpp"

namespace quillmoor::test {

struct ShownBox {
    MessageKind kind;
    std::string text;
    std::string title;
    QWidget* over;
};

class RecordingBoxes final : public MessageBoxes {
public:
    explicit RecordingBoxes(const InterfaceTexts& texts) : MessageBoxes(texts) {}
    bool msgbox(MessageKind kind, const std::string& text, const std::string& title,
                QWidget* over) override {
        std::lock_guard lock(mutex_);
        shown_.push_back({kind, text, title, over});
        return answer_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        shown_.clear();
    }
    void answer(bool yes) {
        std::lock_guard lock(mutex_);
        answer_ = yes;
    }
    std::vector<ShownBox> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ShownBox> shown_;
    bool answer_ = true;
};

// A desktop with an optional tg: handler that records what it was asked to open. The
// handler is asked for, and handed links, on the tray's workers.
class StandInDesktop {
public:
    std::optional<std::string> handler;
    // What the handler says when handed a link: nothing when it takes it.
    std::optional<std::string> hand_over_failure;
    // Files opened, on the GUI thread.
    std::vector<std::string> opened;

    Desktop desktop() {
        return {[this](std::stop_token stop) { return query(stop); },
                [this](const std::string& target) { opened.push_back(target); },
                [this](const std::string& link, std::stop_token) {
                    std::lock_guard lock(mutex_);
                    handed_.push_back(link);
                    return hand_over_failure;
                }};
    }

    std::vector<std::string> handed() const {
        std::lock_guard lock(mutex_);
        return handed_;
    }
    std::vector<std::thread::id> query_threads() const {
        std::lock_guard lock(mutex_);
        return query_threads_;
    }
    // A slow desktop: handler queries wait until released.
    void hold_queries() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release_queries() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

private:
    std::optional<std::string> query(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        query_threads_.push_back(std::this_thread::get_id());
        released_.wait(lock, stop, [this] { return !held_; });
        return handler;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any released_;
    bool held_ = false;
    std::vector<std::string> handed_;
    std::vector<std::thread::id> query_threads_;
};

class UiTest : public ::testing::Test {
protected:
    SourceTexts texts_;
    TempDir folder_;
    // The standard folder is `paths_`, and the autostart folder is the test's own.
    ScopedEnv config_home_{"XDG_CONFIG_HOME", folder_.path().string()};
    const AppPaths paths_{folder_ / "Quillmoor"};
    GuiThread gui_;
};

// A tray over settings of the test's own, with recording boxes and a stand-in desktop.
class TrayTest : public UiTest {
protected:
    explicit TrayTest(TraySettings settings) : config_(std::move(settings)) {}

    LiveConfig config_;
    RecordingBoxes boxes_{texts_};
    StandInDesktop desktop_;
    ProxyControl proxy_{texts_, loopback_proxy_options(std::chrono::milliseconds(0))};
    TrayApp tray_{gui_, texts_, config_, boxes_, proxy_, paths_, desktop_.desktop()};
};

}  // namespace quillmoor::test
