/*
 * Tests the IPv6 warning shown at most once per application folder. Each check runs with lambdas
 * standing in for the network probe and the message window, which count probes and collect
 * notices. The marker file in the temporary folder is the only memory between two checks, so
 * calling check twice imitates two program starts.
 */
#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "app_paths.hpp"
#include "i18n.hpp"
#include "ipv6_notice.hpp"
#include "source_texts.hpp"
#include "tray_fixture.hpp"

namespace quillmoor::test {
namespace {

class Ipv6NoticeTest : public ::testing::Test {
protected:
    // Runs the check with a probe that answers `has_ipv6` and counts its calls.
    void check(bool has_ipv6) {
        check_ipv6_warning(
            paths_, texts_,
            [this](const std::string& text, const std::string& title) {
                // Guards shown_ so that the callback may come from any thread.
                std::lock_guard lock(mutex_);
                shown_.emplace_back(text, title);
            },
            [this, has_ipv6] {
                ++probes_;
                return has_ipv6;
            });
    }
    std::size_t shown_count() {
        std::lock_guard lock(mutex_);
        return shown_.size();
    }
    bool marker() const { return std::filesystem::exists(paths_.ipv6_warn_marker()); }

    const SourceTexts texts_;
    TempDir folder_;
    const AppPaths paths_{folder_ / "Quillmoor"};
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> shown_;
    std::atomic<int> probes_ = 0;
};

TEST_F(Ipv6NoticeTest, MachineWithIpv6GetsTheNoticeOnceWithTheMarkerWrittenFirst) {
    check(true);
    EXPECT_TRUE(marker());
    // An assertion, not an expectation, because the next lines index the first element.
    ASSERT_EQ(shown_count(), 1u);
    EXPECT_EQ(shown_[0].first, texts_.t("ipv6.warning"));
    EXPECT_EQ(shown_[0].second, "Quillmoor");

    check(true);
    EXPECT_EQ(probes_, 1) << "a marker present means no probe";
    EXPECT_EQ(shown_count(), 1u);
}

TEST_F(Ipv6NoticeTest, MachineWithoutIpv6GetsNoNoticeAndIsProbedAgainNextTime) {
    check(false);
    check(false);
    // Without a marker nothing is remembered, so the second check has to ask again.
    EXPECT_EQ(probes_, 2);
    EXPECT_FALSE(marker());
    EXPECT_EQ(shown_count(), 0u);
}

}  // namespace
}  // namespace quillmoor::test
