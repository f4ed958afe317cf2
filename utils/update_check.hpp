// The release check: at most one request an hour to the releases API, a
// conditional one where an ETag is cached, the version comparison, the status
// the settings window shows and the start-up notice of a newer release.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "default_config.hpp"

namespace quillmoor {

// Scheme and host of the releases API. A seam: tests point it at a loopback server.
extern std::string RELEASES_API_HOST;
// The page of the project's latest release, wherever no other release page is known.
extern const std::string RELEASES_PAGE_URL;

std::string RELEASES_LATEST_API();
// `tag` goes in unchanged; `now` only makes each request distinct.
std::string RELEASES_BY_TAG_API(std::string_view tag, long long now);

// Seconds since the Unix epoch. A seam: tests move time on by hand.
extern std::function<double()> update_check_clock;

inline constexpr double _MIN_FETCH_INTERVAL_SEC = 3600.0;
inline constexpr double UPDATE_REQUEST_TIMEOUT = 12.0;
inline constexpr double UPDATE_NOTICE_DELAY = 1.5;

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

// One check against the cache and, at most once an hour, the API; fills the status.
// Throws only on answers that are not release objects and other unexpected faults.
void run_check(std::string_view current_version);

// A consistent copy of the status.
UpdateStatus get_status();

struct LatestRelease {
    std::optional<nlohmann::json> release;  // nothing for 304
    std::optional<std::string> etag;
    long status = 0;
};
// Throws HttpsError (HttpStatusError for statuses other than 2xx and 304) and
// nlohmann::json::parse_error.
LatestRelease fetch_latest_release(double timeout = UPDATE_REQUEST_TIMEOUT,
                                   const std::optional<std::string>& etag = std::nullopt);

struct TaggedRelease {
    std::optional<nlohmann::json> release;
    long status = 0;  // 0 for an empty tag, which sends no request
};
TaggedRelease fetch_release_by_tag(std::string_view tag, double timeout = UPDATE_REQUEST_TIMEOUT);

struct DownloadChoice {
    std::string url;
    std::string name;
};
// The asset of the latest release that replaces the file at `exe_path`: the one named
// like the asset whose digest matches that file in its own release, else the one
// named for this platform.
std::optional<DownloadChoice> get_update_asset(const std::filesystem::path& exe_path,
                                               std::string_view current_version);

// Unless `cfg` turns `check_updates` off: on the "update-check" thread, after 1.5
// seconds and only if `is_exiting()` is still false, runs the check and, for a newer
// release, asks through `ask_open(text, title)` whether to open its page.
void maybe_notify_update(const TrayConfig& cfg, std::function<bool()> is_exiting,
                         std::function<bool(const std::string&, const std::string&)> ask_open);

// The numbers of a version text: "v1.2rc1.x" gives 1, 2, 0.
std::vector<long long> _parse_version_tuple(std::string_view text);
// True when version `a` is newer than `b`.
bool _version_gt(std::string_view a, std::string_view b);

}  // namespace quillmoor
