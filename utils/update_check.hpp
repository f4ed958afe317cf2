// The release check: at most one request an hour to the releases API, a
// conditional one where an ETag is cached, the version comparison, the status
// the settings window shows and the start-up notice of a newer release.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_paths.hpp"
#include "default_config.hpp"
#include "diagnostics.hpp"
#include "workers.hpp"

namespace quillmoor {

// The page of the project's latest release, wherever no other release page is known.
extern const std::string RELEASES_PAGE_URL;

inline constexpr double MIN_FETCH_INTERVAL_SEC = 3600.0;

inline constexpr const char* POSTPONED_TEXT =
    "Проверка обновлений отложена (интервал между запросами).";
inline constexpr const char* FORBIDDEN_TEXT =
    "GitHub API вернул 403 (лимит или доступ). Повторите позже.";

struct UpdateAsset {
    std::string name;
    std::string url;
    std::string digest;  // e.g. "sha256:" and hexadecimal digits; empty when unknown

    bool operator==(const UpdateAsset&) const = default;
};

struct UpdateStatus {
    bool checked = false;
    bool has_update = false;
    bool ahead_of_release = false;
    std::optional<std::string> latest;  // the latest release's tag without its leading "v"
    std::optional<std::string> html_url;
    std::optional<std::string> error;
    std::vector<UpdateAsset> assets;
};

// The page of the release `status` names, or RELEASES_PAGE_URL where it names none.
std::string release_page(const UpdateStatus& status);

struct LatestRelease {
    std::optional<nlohmann::json> release;  // nothing for 304
    std::optional<std::string> etag;
    long status = 0;
};

struct TaggedRelease {
    std::optional<nlohmann::json> release;
    long status = 0;  // 0 for an empty tag, which sends no request
};

struct DownloadChoice {
    std::string url;
    std::string name;
};

// Shows `text` under `title` and returns whether the user wants the release page; gives
// up with false when `stop` is requested first.
using AskOpen =
    std::function<bool(const std::string& text, const std::string& title, std::stop_token stop)>;

// Seconds since the Unix epoch by the system clock.
double unix_time_now();
// The processor of this computer as uname names it ("x86_64", "aarch64").
std::string host_machine();

// Where the release check asks and keeps its answers, and how long it waits.
struct UpdateCheckSettings {
    // Scheme and host of the releases API.
    std::string api_host = "https://api.github.com";
    // Seconds since the Unix epoch.
    std::function<double()> clock = unix_time_now;
    // The answers' cache; update_check_settings() puts it in the application folder.
    std::filesystem::path cache_file;
    // The processor whose download file replaces the running one when no digest decides.
    std::string machine = host_machine();
    // How long the start-up notice waits before it checks.
    std::chrono::duration<double> notice_delay{1.5};
    std::chrono::duration<double> request_timeout{12.0};
    // Opens the page of a newer release.
    UrlOpener open_url = open_in_browser;
};

// The settings the tray checks with: the defaults, the cache in the application folder.
UpdateCheckSettings update_check_settings(const AppPaths& paths);

class SharedUpdateStatus;

// The release check and its status. Copies share the status.
class UpdateChecker {
public:
    explicit UpdateChecker(UpdateCheckSettings settings);

    std::string releases_latest_api() const;
    // `tag` goes in unchanged; `now` only makes each request distinct.
    std::string releases_by_tag_api(std::string_view tag, long long now) const;

    // One check against the cache and, at most once an hour, the API; fills the status.
    // Throws only on answers that are not release objects and other unexpected faults.
    // A stop request aborts the request, and the check then records nothing.
    void run_check(std::string_view current_version, std::stop_token stop = {});

    // A consistent copy of the status.
    UpdateStatus get_status() const;

    // Throws HttpsError (HttpStatusError for statuses other than 2xx and 304) and
    // nlohmann::json::exception for a body that is no JSON.
    LatestRelease fetch_latest_release(const std::optional<std::string>& etag = std::nullopt,
                                       std::stop_token stop = {}) const;

    TaggedRelease fetch_release_by_tag(std::string_view tag) const;

    // The asset of the latest release that replaces the file at `exe_path`: the one named
    // like the asset whose digest matches that file in its own release, else the one
    // named for the processor.
    std::optional<DownloadChoice> get_update_asset(const std::filesystem::path& exe_path,
                                                   std::string_view current_version) const;

    // Unless `cfg` turns `check_updates` off: on an "update-check" worker of `workers`,
    // after the notice delay and only if neither stop was requested nor `is_exiting()`
    // answers true, runs the check and, for a newer release, asks through `ask_open`, in
    // the language in force of `texts`, whether to open its page. The checker and `texts`
    // must outlive `workers`' threads.
    void maybe_notify_update(const TraySettings& cfg, const InterfaceTexts& texts, Workers& workers,
                             std::function<bool()> is_exiting, AskOpen ask_open);

private:
    void notify_if_newer(const InterfaceTexts& texts, const AskOpen& ask_open,
                         std::stop_token stop);

    UpdateCheckSettings settings_;
    std::shared_ptr<SharedUpdateStatus> status_;
};

// A release answer's body as JSON, bytes that are no UTF-8 replaced first; throws
// nlohmann::json::exception for a body that is no JSON and JsonTooDeep for one
// nested beyond reason.
nlohmann::json parse_release_body(const std::string& body);
// The assets of a release object that name a file and its address; throws
// nlohmann::json::exception for members of the wrong kind.
std::vector<UpdateAsset> extract_assets(const nlohmann::json& release);

// The numbers of a version text: "v1.2rc1.x" gives 1, 2, 0.
std::vector<long long> parse_version_tuple(std::string_view text);
// True when version `a` is newer than `b`.
bool version_gt(std::string_view a, std::string_view b);

}  // namespace quillmoor
