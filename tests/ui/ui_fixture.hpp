// What the window and tray tests share: a private application folder, the
// catalogs of the source tree, message boxes that record instead of showing,
// and a desktop that opens nothing.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_paths.hpp"
#include "gui_thread.hpp"
#include "i18n.hpp"
#include "live_config.hpp"
#include "message_box.hpp"
#include "source_texts.hpp"
#include "tray_app.hpp"
#include "tray_fixture.hpp"

namespace quillmoor::test {

struct ShownBox {
    MessageKind kind;
    std::string text;
    std::string title;
};

class RecordingBoxes final : public MessageBoxes {
public:
    explicit RecordingBoxes(const InterfaceTexts& texts) : MessageBoxes(texts) {}
    bool msgbox(MessageKind kind, const std::string& text, const std::string& title) override {
        std::lock_guard lock(mutex_);
        shown_.push_back({kind, text, title});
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

// A desktop with an optional tg: handler that records what it was asked to open.
struct StandInDesktop {
    std::optional<std::string> handler;
    std::vector<std::string> opened;

    Desktop desktop() {
        return {[this] { return handler; },
                [this](const std::string& target) { opened.push_back(target); }};
    }
};

class UiTest : public ::testing::Test {
protected:
    SourceTexts texts_;
    TempDir folder_;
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
    ProxyControl proxy_{texts_, {}};
    TrayApp tray_{gui_, texts_, config_, boxes_, proxy_, paths_, desktop_.desktop()};
};

}  // namespace quillmoor::test
