// The release check against a local HTTPS releases API on loopback: answers,
// the cache file, the one-hour interval on a clock the test moves, the version
// rules, the choice of the download file and the start-up notice.
#include "update_check.hpp"
#include "eventually.hpp"
#include "https_test_server.hpp"
#include "i18n.hpp"
#include "log_capture.hpp"
#include "test_ca.hpp"
#include "workers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>

namespace quillmoor::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using Json = nlohmann::json;

// The half second is deliberate: the cache keeps it as 1700000000.5, while the query of the
// request by tag shows whole seconds.
constexpr double T0 = 1700000000.5;
constexpr const char* LATEST_PATH = "/repos/quillmoor/quillmoor/releases/latest";
// Stands in for the 1500 ms delay, so the notice tests don't have to wait it out.
constexpr auto SHORT_NOTICE_DELAY = 1ms;

// --- a releases API on loopback ---

using peers::always;
using peers::Answer;
using peers::Reply;
using peers::SeenRequest;

// The releases API on loopback, with a certificate the process trusts.
class TestHttpsServer : public peers::TestHttpsServer {
public:
    TestHttpsServer() : peers::TestHttpsServer(peers::trusted_test_ca()) {}
};

// --- releases ---

Json release(const std::string& tag, const std::string& html_url = "https://pages.test/r") {
    // Three assets of which one is usable: the second has no download address and the third has an
    // empty name, and both must be left out of the status and the cache.
    return {{"tag_name", tag},
            {"html_url", html_url},
            {"assets",
             {{{"name", "Quillmoor_windows.exe"},
               {"browser_download_url", "https://files.test/Quillmoor_windows.exe"},
               {"digest", "sha256:ab12"}},
              {{"name", "no-download-url.exe"}},
              {{"name", ""}, {"browser_download_url", "https://files.test/nameless"}}}}};
}

Reply release_reply(const Json& body, const std::string& etag = "") {
    Reply reply{200, "OK", body.dump()};
    if (!etag.empty()) reply.headers.emplace_back("ETag", etag);
    return reply;
}

// What remains of release()'s assets, in the checker's own form.
const UpdateAsset WINDOWS_ASSET{"Quillmoor_windows.exe", "https://files.test/Quillmoor_windows.exe",
                                "sha256:ab12"};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    // The fixture removes its folder and does not create it, so the parent has to be made before a
    // cache or executable can be written.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::filesystem::path folder_of_this_test() {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    // The process id separates parallel runs and the test name separates tests in one run. For a
    // parameterized test the name contains a slash, so the folder is nested one level deeper.
    return std::filesystem::temp_directory_path() /
           ("quillmoor-update-" + std::to_string(::getpid()) + "-" + test->name());
}

// Each test has a folder of its own, a server of its own, a clock it moves by hand and
// a record of the pages the checker opened.
class UpdateCheck : public testing::Test {
protected:
    UpdateCheck() { std::filesystem::remove_all(folder_); }
    ~UpdateCheck() override { std::filesystem::remove_all(folder_); }

    // The callbacks capture this, so a checker built from these settings must not outlive the
    // fixture. Opening a page is recorded as an event instead of starting a browser.
    UpdateCheckSettings settings(const std::string& machine = "x86_64") {
        return {.api_host = server_.base_url(),
                .clock = [this] { return now_.load(); },
                .cache_file = cache_file_,
                .machine = machine,
                .notice_delay = SHORT_NOTICE_DELAY,
                .open_url = [this](const std::string& url) { record("browser: " + url); }};
    }

    std::string cache_text() const { return read_file(cache_file_); }
    Json cache() const { return Json::parse(cache_text()); }

    void record(const std::string& event) {
        // The notice runs on a worker thread while the test polls events(), so both take the lock,
        // and events() hands out a copy.
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    const std::filesystem::path folder_ = folder_of_this_test();
    const std::filesystem::path cache_file_ = folder_ / "update-cache.json";
    TestHttpsServer server_;
    // Atomic because the clock callback may read it from a worker thread.
    std::atomic<double> now_{T0};
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    // Declared last so that the server, clock and event record its settings refer to exist before
    // it and are destroyed after it.
    UpdateChecker checker_{settings()};
};

TEST_F(UpdateCheck, AFreshReleaseIsReportedAndCachedOnOneLine) {
    // A key the checker doesn't use must survive the rewrite; the exact text below expects it
    // first.
    write_file(cache_file_, R"({"kept": "as it was"})");
    Json body = release("v1.0.1", "https://pages.test/v1.0.1");
    server_.answer(always(release_reply(body, "\"e1\"")));

    checker_.run_check("1.0.0");

    const UpdateStatus status = checker_.get_status();
    EXPECT_TRUE(status.checked);
    EXPECT_TRUE(status.has_update);
    EXPECT_FALSE(status.ahead_of_release);
    EXPECT_EQ(status.latest, "1.0.1");
    EXPECT_EQ(status.html_url, "https://pages.test/v1.0.1");
    EXPECT_EQ(status.error, std::nullopt);
    // The tag keeps its "v" in the cache but loses it in the status, and the unusable assets
    // appear in neither.
    EXPECT_THAT(status.assets, ElementsAre(WINDOWS_ASSET));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, LATEST_PATH);
    EXPECT_EQ(requests[0].headers.at("accept"), "application/vnd.github+json");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "quillmoor-update-check");
    // Nothing was cached with an ETag, so the request must not be conditional.
    EXPECT_EQ(requests[0].headers.count("if-none-match"), 0u);

    EXPECT_EQ(cache_text(),
              R"({"kept": "as it was", "last_attempt_at": 1700000000.5, "etag": "\"e1\"", )"
              R"("tag_name": "v1.0.1", "html_url": "https://pages.test/v1.0.1", "assets": )"
              R"([{"name": "Quillmoor_windows.exe", "url": )"
              R"("https://files.test/Quillmoor_windows.exe", "digest": "sha256:ab12"}]})");
}

TEST_F(UpdateCheck, AnswerBytesThatAreNotUtf8AreReplacedNotRefused) {
    Reply reply = release_reply(release("v1.0.1"));
    // Position 1 is just after the opening brace, so the text becomes the first member. The bytes
    // E9 and FF are not valid UTF-8 there, and strict parsing would refuse the whole answer.
    reply.body.insert(1, "\"body\": \"caf\xe9 \xff\", ");
    server_.answer(always(reply));
    checker_.run_check("1.0.0");
    EXPECT_EQ(checker_.get_status().error, std::nullopt);
    EXPECT_EQ(checker_.get_status().latest, "1.0.1");
}

TEST_F(UpdateCheck, WithinTheHourTheCachedReleaseIsReportedWithoutARequest) {
    server_.answer(always(release_reply(release("v1.0.1"), "\"e1\"")));
    checker_.run_check("1.0.0");
    // 600 seconds is well within the hour, so the count of requests stays at one and the status
    // has to come from the cache.
    now_ = T0 + 600;
    checker_.run_check("1.0.0");
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(checker_.get_status().has_update);
    EXPECT_EQ(checker_.get_status().latest, "1.0.1");
    EXPECT_THAT(checker_.get_status().assets, ElementsAre(WINDOWS_ASSET));
}

TEST_F(UpdateCheck, NotModifiedKeepsTheCachedReleaseAndTakesTheNewEtag) {
    server_.answer(always(release_reply(release("v1.0.1"), "\"e1\"")));
    checker_.run_check("1.0.0");
    // One second past the hour, the second check asks the server again and sends the cached ETag
    // "e1". The 304 has no body, so version and assets must come from the cache, while the new
    // ETag and the attempt time are written to it.
    now_ = T0 + 3601;
    server_.answer(always(Reply{304, "Not Modified", "", {{"ETag", "\"e2\""}}}));
    checker_.run_check("1.0.0");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].headers.at("if-none-match"), "\"e1\"");
    const UpdateStatus status = checker_.get_status();
    EXPECT_TRUE(status.has_update);
    EXPECT_EQ(status.latest, "1.0.1");
    EXPECT_THAT(status.assets, ElementsAre(WINDOWS_ASSET));
    EXPECT_EQ(cache()["etag"], "\"e2\"");
    EXPECT_EQ(cache()["last_attempt_at"], T0 + 3601);
    EXPECT_EQ(cache()["tag_name"], "v1.0.1");
}

TEST_F(UpdateCheck, NotModifiedWithoutEtagKeepsTheOneSent) {
    // With no last_attempt_at in the cache the interval does not apply, and the request goes out
    // at once.
    write_file(cache_file_, R"({"etag": "\"e1\"", "tag_name": "v1.0.1"})");
    server_.answer(always(Reply{304, "Not Modified"}));
    checker_.run_check("1.0.0");
    EXPECT_EQ(cache()["etag"], "\"e1\"");
    EXPECT_EQ(checker_.get_status().latest, "1.0.1");
}

struct FailedAnswer {
    const char* name;
    Reply reply;
    // A matcher, so a row can require the full text or, for parser errors, just the start of it.
    testing::Matcher<std::string> error;
};

// Without this, GoogleTest would print the row as raw bytes, since it knows no other way to show
// the struct.
void PrintTo(const FailedAnswer& row, std::ostream* out) {
    *out << row.name;
}

class FailedAnswers : public UpdateCheck, public testing::WithParamInterface<FailedAnswer> {};

TEST_P(FailedAnswers, AreReportedCachedAndRetriedAfterAnHour) {
    server_.answer(always(GetParam().reply));
    checker_.run_check("1.0.0");

    const UpdateStatus status = checker_.get_status();
    // Fatal because the next line dereferences the error.
    ASSERT_TRUE(status.error);
    EXPECT_THAT(*status.error, GetParam().error);
    EXPECT_FALSE(status.has_update);
    EXPECT_EQ(status.latest, std::nullopt);
    EXPECT_EQ(status.html_url, RELEASES_PAGE_URL);
    EXPECT_EQ(cache()["last_error"], *status.error);
    EXPECT_EQ(cache()["last_attempt_at"], T0);
    // The cache must stay one line of plain ASCII whatever the error text contains; non-ASCII
    // characters are written as escapes.
    EXPECT_EQ(cache_text().find('\n'), std::string::npos);
    EXPECT_TRUE(std::ranges::all_of(cache_text(), [](unsigned char c) { return c < 0x80; }));

    // A failure counts as an attempt too: within the hour the same error is reported from the
    // cache and no request is sent.
    now_ = T0 + 600;
    checker_.run_check("1.0.0");
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(checker_.get_status().error, status.error);

    // 61 minutes is 3660 seconds, past the 3600 of the interval, so the failed check is repeated.
    now_ = T0 + 61 * 60;
    checker_.run_check("1.0.0");
    EXPECT_EQ(server_.requests().size(), 2u);
}

// Covers HTTP errors, broken JSON, numbers beyond a double (1E400) both inside a release and
// alone, and 100,000 nested arrays against the limit of 128 levels. That last row expects an
// ordinary error text, so the depth has to be caught before recursion can exhaust the stack. The
// names returned at the end become part of the test names and of the folder paths, so they should
// stay unique and plain.
INSTANTIATE_TEST_SUITE_P(
    UpdateCheck, FailedAnswers,
    testing::Values(FailedAnswer{"Forbidden", {403, "Forbidden", "{}"}, FORBIDDEN_TEXT},
                    FailedAnswer{"ServerError",
                                 {500, "Internal Server Error", "{}"},
                                 "HTTP Error 500: Internal Server Error"},
                    FailedAnswer{"NotJson",
                                 {200, "OK", "{\"tag_name\": "},
                                 StartsWith("[json.exception.parse_error")},
                    FailedAnswer{"NumberOutOfRangeInARelease",
                                 {200, "OK", R"({"tag_name": "v1", "x": 1E400})"},
                                 StartsWith("[json.exception.out_of_range")},
                    FailedAnswer{"NumberOutOfRange",
                                 {200, "OK", "1E400"},
                                 StartsWith("[json.exception.out_of_range")},
                    FailedAnswer{"NestedBeyondReason",
                                 {200, "OK", std::string(100'000, '[') + std::string(100'000, ']')},
                                 "JSON nested deeper than 128 levels"}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdateCheck, TheForbiddenTextIsCachedAsAsciiEscapes) {
    server_.answer(always(Reply{403, "Forbidden"}));
    checker_.run_check("1.0.0");
    // The raw string keeps its backslashes, so this looks for the escape sequences as written in
    // the file and not for the letters they encode.
    EXPECT_THAT(cache_text(), HasSubstr(R"(\u0432\u0435\u0440\u043d\u0443\u043b 403)"));
}

TEST_F(UpdateCheck, ACacheNestedBeyondReasonCountsAsNone) {
    // The cache file gets the same depth limit as an answer. Being unreadable must not stop the
    // check: the request is sent and the file is replaced with a usable cache.
    write_file(cache_file_,
               R"({"etag": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    server_.answer(always(Reply{200, "OK", R"({"tag_name": "v1.0.1"})"}));
    checker_.run_check("1.0.0");
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(checker_.get_status().latest, "1.0.1");
    EXPECT_EQ(cache()["tag_name"], "v1.0.1");
}

TEST_F(UpdateCheck, ARecentAttemptWithoutAnythingCachedIsPostponed) {
    // The attempt lies half a second before T0, so the interval forbids a request, yet there is
    // neither a release nor an error to repeat; the postponed text fills that gap.
    write_file(cache_file_, R"({"last_attempt_at": 1700000000.0})");
    checker_.run_check("1.0.0");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(checker_.get_status().error, POSTPONED_TEXT);
}

TEST_F(UpdateCheck, TheReleaseTagDecidesBetweenUpdateAndAhead) {
    struct Case {
        std::string tag;
        std::string html_url;
        bool has_update;
        bool ahead;
        std::optional<std::string> latest;
        std::string page;
    };
    // The running version is 1.0.0. Tag v0.9 is older, so the program is ahead of the release; "
    // v2 " is trimmed to "2", and its blank page address is replaced by the releases page. An
    // empty tag gives no latest version and neither flag, but keeps its page.
    const Case cases[] = {
        {"v1.0.1", "https://pages.test/a", true, false, "1.0.1", "https://pages.test/a"},
        {"1.0.0", "https://pages.test/b", false, false, "1.0.0", "https://pages.test/b"},
        {"v0.9", "https://pages.test/c", false, true, "0.9", "https://pages.test/c"},
        {" v2 ", "  ", true, false, "2", RELEASES_PAGE_URL},
        {"", "https://pages.test/e", false, false, std::nullopt, "https://pages.test/e"},
    };
    for (const auto& row : cases) {
        // The clock stays at T0, so with the previous row's cache in place the next check would be
        // within the hour and never reach the new answer.
        std::filesystem::remove(cache_file_);
        server_.answer(always(release_reply(release(row.tag, row.html_url))));
        checker_.run_check(" v1.0.0 ");
        const UpdateStatus status = checker_.get_status();
        EXPECT_EQ(status.has_update, row.has_update) << row.tag;
        EXPECT_EQ(status.ahead_of_release, row.ahead) << row.tag;
        EXPECT_EQ(status.latest, row.latest) << row.tag;
        EXPECT_EQ(status.html_url, row.page) << row.tag;
    }
}

TEST(VersionRules, CompareByNumbersPaddedWithZeros) {
    struct Case {
        const char* a;
        const char* b;
        bool a_newer;
        bool b_newer;
    };
    // Missing parts count as zero, so 1.0 equals 1.0.0, and parts compare as numbers, so 1.10 is
    // newer than 1.9. A part counts up to its first non-digit: "3-beta" is 3, and "-2" has no
    // leading digits and is 0.
    const Case cases[] = {
        {"1.0", "1.0.0", false, false},  {"1.10", "1.9", true, false},
        {"v2", "1.99.99", true, false},  {"1.2.3-beta", "1.2.3", false, false},
        {"1.2rc1", "1.2", false, false}, {"vV1.2", "1.2", false, false},
        {"beta", "0", false, false},     {"", "0", false, false},
        {"1.0.1", "1.0.0", true, false}, {"0.9", "1.0.0", false, true},
        {"1.-2", "1.0", false, false},
    };
    // Each pair is compared both ways; equal versions must give false twice, which one direction
    // alone would not show.
    for (const auto& row : cases) {
        EXPECT_EQ(version_gt(row.a, row.b), row.a_newer) << row.a << " > " << row.b;
        EXPECT_EQ(version_gt(row.b, row.a), row.b_newer) << row.b << " > " << row.a;
    }
    // Split at the dots this is "1", "2rc1" and "x", read as 1, 2 and 0. A text with nothing left
    // after its leading "v" letters still gives one zero, not an empty list.
    EXPECT_THAT(parse_version_tuple(" v1.2rc1.x "), ElementsAre(1, 2, 0));
    EXPECT_THAT(parse_version_tuple("vv"), ElementsAre(0));
}

// --- the download file ---

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // Two hex digits and the terminating NUL. Padding with %02x matters: a byte below 16 would
        // otherwise give one digit and shorten the digest.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

class UpdateAssetChoice : public UpdateCheck {
protected:
    // The latest release offers both platform files and a custom build.
    void serve(const std::optional<Json>& own_release) {
        Json latest = {{"tag_name", "v1.1.0"}, {"assets", Json::array()}};
        for (const char* name :
             {"Quillmoor_windows.exe", "Quillmoor_windows_arm64.exe", "Quillmoor_custom.bin"})
            latest["assets"].push_back(
                {{"name", name}, {"browser_download_url", std::string("https://dl.test/") + name}});
        // Captures by copy, because the server calls this after serve() has returned. A target
        // other than the latest-release path, such as a release asked for by tag, gets
        // own_release, or a 404 when there is none.
        server_.answer([=](const SeenRequest& request) {
            if (request.target == LATEST_PATH) return release_reply(latest);
            if (own_release) return release_reply(*own_release);
            return Reply{404, "Not Found"};
        });
    }

    std::filesystem::path executable(const std::string& content) {
        const auto path = folder_ / "quillmoor";
        write_file(path, content);
        return path;
    }
};

TEST_F(UpdateAssetChoice, TheRunningFileIsRecognisedByItsDigest) {
    // Larger than one read chunk, so the digest covers several.
    const std::string content(200000, 'q');
    // The prefix is in upper case on purpose, so a match shows that its case doesn't matter. The
    // address "old" belongs to the running version's release and must not be offered.
    serve(Json{{"assets",
                {{{"name", "Quillmoor_custom.bin"},
                  {"browser_download_url", "https://dl.test/old"},
                  {"digest", "SHA256:" + sha256_hex(content)}}}}});
    checker_.run_check("1.0.0");

    const auto choice = checker_.get_update_asset(executable(content), "1.0.0");

    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->name, "Quillmoor_custom.bin");
    // The digest only identifies the name of the running build; the download address is taken from
    // the asset of that name in the latest release.
    EXPECT_EQ(choice->url, "https://dl.test/Quillmoor_custom.bin");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The t value is the test clock cut to whole seconds, 1700000000.5 becoming 1700000000.
    EXPECT_EQ(requests[1].target, "/repos/quillmoor/quillmoor/releases/tags/v1.0.0?t=1700000000");
    EXPECT_EQ(requests[1].headers.count("if-none-match"), 0u);
}

TEST_F(UpdateAssetChoice, WithoutAMatchingDigestTheProcessorDecides) {
    // The running version's release answers 404, so there are no digests to compare and the
    // machine name has to decide. Its case doesn't matter, and an empty name gets the plain
    // Windows file.
    serve(std::nullopt);
    const struct {
        const char* machine;
        const char* asset;
    } cases[] = {
        {"x86_64", "Quillmoor_windows.exe"},
        {"aarch64", "Quillmoor_windows_arm64.exe"},
        {"ARM64", "Quillmoor_windows_arm64.exe"},
        {"", "Quillmoor_windows.exe"},
    };
    for (const auto& row : cases) {
        // The machine is part of the settings, so each row needs its own checker. They share the
        // cache file and the clock, so later rows find the release in the cache.
        UpdateChecker checker(settings(row.machine));
        checker.run_check("1.0.0");
        const auto choice = checker.get_update_asset(executable("some build"), "1.0.0");
        ASSERT_TRUE(choice) << row.machine;
        EXPECT_EQ(choice->name, row.asset) << row.machine;
    }
}

TEST_F(UpdateCheck, NoAssetsNoDownloadFile) {
    server_.answer(always(release_reply({{"tag_name", "v1.1.0"}})));
    checker_.run_check("1.0.0");
    EXPECT_EQ(checker_.get_update_asset("/nonexistent", "1.0.0"), std::nullopt);
    // Without assets there is nothing to choose, so the running version's release must not be
    // requested either.
    EXPECT_EQ(server_.requests().size(), 1u);
}

// --- the start-up notice ---

class UpdateNotice : public UpdateCheck {
protected:
    // Stands in for the question box: it records title and text, then agrees, so a page opened
    // without asking would show as a missing or misplaced event.
    AskOpen answer_yes() {
        return [this](const std::string& text, const std::string& title, std::stop_token) {
            record("ask: " + title + " | " + text);
            return true;
        };
    }

    const SourceTexts texts_;
    // Destroyed before texts_ and before the base fixture's checker_, both of which its jobs use.
    Workers workers_;
};

TEST_F(UpdateNotice, ANewerReleaseIsOfferedAndItsPageOpened) {
    server_.answer(always(release_reply(release("v99.0.0", "https://pages.test/v99"))));
    checker_.maybe_notify_update(
        default_config(), texts_, workers_, [] { return false; }, answer_yes());
    // The notice works on a background thread, so the test polls until both events are there; the
    // order, question before browser, is checked next.
    ASSERT_TRUE(eventually([&] { return events().size() == 2; }));
    EXPECT_THAT(events(), ElementsAre("ask: " + texts_.t("app.update_title") + " | " +
                                          texts_.t("update.ask_open", {{"version", "99.0.0"}}),
                                      "browser: https://pages.test/v99"));
}

TEST_F(UpdateNotice, ExitingWithinTheDelaySendsNoRequest) {
    std::atomic<bool> asked = false;
    checker_.maybe_notify_update(
        default_config(), texts_, workers_,
        [&asked] {
            asked = true;
            return true;
        },
        answer_yes());
    // Stop is asked for only once the worker has looked: a stop would skip the look.
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    // Waits for the worker to end, so the empty lists below are final and not merely early.
    workers_.join_all();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(UpdateNotice, ChecksTurnedOffStartNothing) {
    TraySettings cfg = default_config();
    cfg.check_updates = false;
    checker_.maybe_notify_update(
        cfg, texts_, workers_, [] { return false; }, answer_yes());
    // The setting is looked at before a worker is started, so not even an idle one may exist.
    EXPECT_EQ(workers_.size(), 0u);
}

TEST_F(UpdateNotice, StopAbortsARequestLeftUnansweredAndRecordsNothing) {
    std::promise<void> asked;
    std::promise<void> release;
    // The handler holds its answer back until the test releases it. A shared_future can be copied,
    // unlike a plain future, so the lambda stays copyable.
    server_.answer([&asked, answer = release.get_future().share()](const SeenRequest&) {
        asked.set_value();
        answer.wait();
        return Reply{};
    });
    checker_.maybe_notify_update(
        default_config(), texts_, workers_, [] { return false; }, answer_yes());
    // Makes sure the request has reached the server, so the stop hits a request under way and not
    // the delay before it.
    asked.get_future().wait();
    // Has to return while the server is still silent. Releasing the answer first would let the
    // request end normally and no longer test the abort; releasing it afterwards lets the waiting
    // handler finish.
    workers_.join_all();
    release.set_value();
    EXPECT_FALSE(std::filesystem::exists(cache_file_));
    EXPECT_TRUE(events().empty());
}

TEST_F(UpdateNotice, AnAnswerThatIsNoReleaseIsLoggedAndLeavesTheCacheAlone) {
    auto log = LogCapture::attach();
    // Valid JSON but not an object, so it parses and fails later than the rows of FailedAnswers.
    // The outcome differs too: the failure is logged, the status is checked but holds no error,
    // and no cache file appears, so no attempt time is kept.
    server_.answer(always(Reply{200, "OK", "[1, 2]"}));
    checker_.maybe_notify_update(
        default_config(), texts_, workers_, [] { return false; }, answer_yes());
    // The log line is the signal that the worker has got as far as the failure; the state is
    // examined after it.
    EXPECT_TRUE(log->wait_for("Update check failed: "));
    log->detach();
    EXPECT_FALSE(std::filesystem::exists(cache_file_));
    EXPECT_TRUE(checker_.get_status().checked);
    EXPECT_EQ(checker_.get_status().error, std::nullopt);
    EXPECT_TRUE(events().empty());
}

// The other tests replace the host, cache path and delay, so this is where the real values are
// pinned. It builds a checker but sends no request.
TEST(UpdateCheckDefaults, TheRealServiceTheAppFolderAndTheProductionDelays) {
    const AppPaths paths{"/data/q"};
    const UpdateCheckSettings defaults = update_check_settings(paths);
    EXPECT_EQ(UpdateChecker(defaults).releases_latest_api(),
              "https://api.github.com/repos/quillmoor/quillmoor/releases/latest");
    EXPECT_EQ(defaults.cache_file, paths.update_cache_file());
    EXPECT_EQ(defaults.notice_delay, 1500ms);
    EXPECT_EQ(defaults.request_timeout, 12s);
}

}  // namespace
}  // namespace quillmoor::test
