/*
 * Asks GitHub for the latest release, compares its version with the running one and offers the
 * release page to the user. run_check() goes through the cache file first: a recent attempt is
 * answered from it without a request, otherwise its etag makes the request conditional, and a new
 * release, an unchanged one and a failure each update both the status and the cache. The status
 * sits behind a mutex, so that a worker thread can write it while others read copies.
 * get_update_asset() picks a download from the assets a check left there, and so needs one to have
 * run.
 */
#include "update_check.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "app_paths.hpp"
#include "atomic_file.hpp"
#include "bounded_json.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "diagnostics.hpp"
#include "https_fetch.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"
#include "project.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace quillmoor {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Cache = nlohmann::ordered_json;

const std::string RELEASES_PAGE_URL = "https://github.com/" + std::string(PROJECT_OWNER) + "/" +
                                      std::string(PROJECT_REPO) + "/releases/latest";

// The status and the mutex that guards it; a checker and its copies hold one together.
class SharedUpdateStatus {
public:
    UpdateStatus get() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    // `change` runs with the mutex held, so a reader sees its edits all together; it must not call
    // get() or change() on the same object, as std::mutex cannot be locked twice by one thread.
    void change(const std::function<void(UpdateStatus&)>& change) {
        std::lock_guard lock(mutex_);
        change(status_);
    }

private:
    mutable std::mutex mutex_;
    UpdateStatus status_;
};

namespace {

constexpr std::size_t DIGEST_CHUNK = 65536;

std::string releases_api(const std::string& host) {
    return host + "/repos/" + std::string(PROJECT_OWNER) + "/" + std::string(PROJECT_REPO) +
           "/releases";
}

std::string_view without_v(std::string_view text) {
    const auto first = text.find_first_not_of("vV");
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string page_or_default(std::string_view html_url) {
    const std::string_view page = strip(html_url);
    return page.empty() ? RELEASES_PAGE_URL : std::string(page);
}

// A member of the service's answer: missing or null reads as empty text, any other
// kind than text is an unexpected answer and throws.
std::string answer_text(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    return found->get<std::string>();
}

// A member of the cache, which a person may have edited: anything but text reads as empty.
std::string cache_text(const Cache& cache, const char* key) {
    const auto found = cache.find(key);
    return found != cache.end() && found->is_string() ? found->get<std::string>() : "";
}

double cache_number(const Cache& cache, const char* key) {
    // 0 stands for a missing or unusable number, which run_check() takes as no earlier attempt.
    const auto found = cache.find(key);
    return found != cache.end() && found->is_number() ? found->get<double>() : 0.0;
}

}  // namespace

std::vector<UpdateAsset> extract_assets(const Json& release) {
    std::vector<UpdateAsset> assets;
    const auto list = release.find("assets");
    if (list == release.end() || !list->is_array()) return assets;
    for (const Json& item : *list) {
        if (!item.is_object()) continue;
        UpdateAsset asset{answer_text(item, "name"), answer_text(item, "browser_download_url"),
                          answer_text(item, "digest")};
        // An asset without a name or address could not be chosen or downloaded. A missing digest
        // is kept as empty text and simply matches no file.
        if (!asset.name.empty() && !asset.url.empty()) assets.push_back(std::move(asset));
    }
    return assets;
}

namespace {

Cache assets_to_cache(const std::vector<UpdateAsset>& assets) {
    // Starts as an array so that an empty list is written as [] and not as null. The key "url" is
    // the one assets_from_cache() reads, where the service says "browser_download_url".
    Cache list = Cache::array();
    for (const auto& asset : assets)
        list.push_back({{"name", asset.name}, {"url", asset.url}, {"digest", asset.digest}});
    return list;
}

std::vector<UpdateAsset> assets_from_cache(const Cache& cache) {
    std::vector<UpdateAsset> assets;
    const auto list = cache.find("assets");
    if (list == cache.end() || !list->is_array()) return assets;
    for (const Cache& item : *list)
        if (item.is_object())
            assets.push_back(
                {cache_text(item, "name"), cache_text(item, "url"), cache_text(item, "digest")});
    return assets;
}

// Fills in the page, the version and both flags; the error and the assets are left to the caller.
// With tag "v1.10.0" and running version "1.9.2", latest becomes "1.10.0" and has_update true.
void apply_release_tag(UpdateStatus& status, std::string_view tag, std::string_view html_url,
                       std::string_view current_version) {
    status.html_url = page_or_default(html_url);
    if (tag.empty()) {
        status.has_update = status.ahead_of_release = false;
        status.latest.reset();
        return;
    }
    const std::string latest(without_v(tag));
    const std::string running(without_v(strip(current_version)));
    status.latest = latest;
    status.has_update = version_gt(latest, running);
    // A tag such as "v" leaves no version to compare; without the first test any real version
    // would count as ahead of it.
    status.ahead_of_release = !latest.empty() && version_gt(running, latest);
}

void report_no_release(UpdateStatus& status, std::string error) {
    status.error = std::move(error);
    status.has_update = status.ahead_of_release = false;
    status.latest.reset();
    status.html_url = RELEASES_PAGE_URL;
}

// --- the cache file ---

// The cache file once its folder exists; nothing, and so no cache, where it cannot be made.
std::optional<fs::path> usable_cache_file(const fs::path& file) {
    try {
        create_private_dir(file.parent_path());
        return file;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Cache load_cache(const std::optional<fs::path>& path) {
    if (!path) return Cache::object();
    try {
        std::ifstream file(*path, std::ios::binary);
        if (!file) return Cache::object();
        Cache cache = parse_bounded_json<Cache>(file);
        // Valid JSON of another kind, such as an array, is replaced too: the string keys set later
        // would throw on it.
        return cache.is_object() ? cache : Cache::object();
    } catch (const std::exception&) {
        return Cache::object();
    }
}

// Compact JSON on one line with ", " and ": ", every non-ASCII character as a \u escape.
std::string format_cache(const Cache& value) {
    const auto scalar = [](const Cache& v) { return v.dump(-1, ' ', true); };
    // Empty `text` marks the first member, for no value is formatted as nothing. {"a":[1,2]} comes
    // out as {"a": [1, 2]}.
    std::string text;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            text += (text.empty() ? "" : ", ") + scalar(key) + ": " + format_cache(member);
        return "{" + text + "}";
    }
    if (value.is_array()) {
        for (const auto& element : value)
            text += (text.empty() ? "" : ", ") + format_cache(element);
        return "[" + text + "]";
    }
    return scalar(value);
}

void save_cache(const std::optional<fs::path>& path, const Cache& cache) {
    if (!path) return;
    try {
        replace_file(*path, format_cache(cache));
    } catch (const std::exception&) {
        // An unwritable cache only means the next start asks the service again.
    }
}

// --- one check ---

void report_cached(SharedUpdateStatus& shared, const Cache& cache,
                   std::string_view current_version) {
    const std::string tag(strip(cache_text(cache, "tag_name")));
    if (!tag.empty()) {
        shared.change([&](UpdateStatus& status) {
            // Compared anew with the running version, not remembered: after an update to the
            // cached release, has_update is false at once.
            apply_release_tag(status, tag, cache_text(cache, "html_url"), current_version);
            status.assets = assets_from_cache(cache);
        });
        return;
    }
    const std::string last_error = cache_text(cache, "last_error");
    shared.change([&](UpdateStatus& status) {
        report_no_release(status, last_error.empty() ? POSTPONED_TEXT : last_error);
    });
}

void record_failure(SharedUpdateStatus& shared, Cache& cache, const std::optional<fs::path>& path,
                    const std::string& text) {
    // Any earlier tag, assets and etag stay in the cache, so a check within the interval reports
    // the last known release and the next request can still be conditional.
    cache["last_error"] = text;
    save_cache(path, cache);
    shared.change([&](UpdateStatus& status) { report_no_release(status, text); });
}

void record_not_modified(SharedUpdateStatus& shared, Cache& cache,
                         const std::optional<fs::path>& path,
                         const std::optional<std::string>& etag, std::string_view current_version) {
    shared.change([&](UpdateStatus& status) {
        // A 304 answer has no body, so the release comes from the cache. The strings behind these
        // views last until the call returns.
        apply_release_tag(status, strip(cache_text(cache, "tag_name")),
                          cache_text(cache, "html_url"), current_version);
        status.assets = assets_from_cache(cache);
    });
    if (etag) cache["etag"] = *etag;
    save_cache(path, cache);
}

void record_release(SharedUpdateStatus& shared, Cache& cache, const std::optional<fs::path>& path,
                    const Json& release, const std::optional<std::string>& etag,
                    std::string_view current_version) {
    if (!release.is_object()) throw std::runtime_error("the release answer is not an object");
    // Everything is read before anything is changed: an unexpected kind in the answer throws here,
    // with the reported release and the cache file as they were.
    const std::string tag(strip(answer_text(release, "tag_name")));
    const std::string page = page_or_default(answer_text(release, "html_url"));
    const std::vector<UpdateAsset> assets = extract_assets(release);
    shared.change([&](UpdateStatus& status) {
        apply_release_tag(status, tag, page, current_version);
        status.assets = assets;
    });
    if (etag) cache["etag"] = *etag;
    cache["tag_name"] = tag;
    cache["html_url"] = page;
    cache["assets"] = assets_to_cache(assets);
    // Otherwise a release without a tag would later be reported with an error that is over.
    cache.erase("last_error");
    save_cache(path, cache);
}

std::string failure_text(const HttpsError& error) {
    const auto* status_error = dynamic_cast<const HttpStatusError*>(&error);
    return status_error && status_error->status == 403 ? FORBIDDEN_TEXT : error.what();
}

// --- requests ---

RequestHeaders api_headers() {
    return {{"Accept", "application/vnd.github+json"}, {"User-Agent", "quillmoor-update-check"}};
}

HttpResponse api_get(const std::string& url, const RequestHeaders& headers,
                     std::chrono::duration<double> timeout, std::stop_token stop = {}) {
    return build_github_opener().get(url, headers, timeout, std::move(stop));
}

std::optional<std::string> header(const HttpResponse& response, const std::string& name) {
    const auto found = response.headers.find(name);
    if (found == response.headers.end()) return std::nullopt;
    return found->second;
}

}  // namespace

Json parse_release_body(const std::string& body) {
    // The JSON parser refuses invalid UTF-8, so a single bad byte in the release notes would
    // otherwise lose the whole answer.
    return parse_bounded_json<Json>(replace_invalid_utf8(body));
}

namespace {

// --- the download file ---

std::string sha256_file_hex(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    std::vector<char> chunk(DIGEST_CHUNK);
    // The last, short read sets the stream's fail state, hence the gcount() test. 70000 bytes are
    // hashed as 65536 and then 4464; the third read gives 0 and ends the loop.
    while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(file.gcount()));
    Sha256Digest digest{};
    EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
    return to_hex(digest);
}

// The name of the asset of the running version's own release that is this very file.
std::string own_asset_name(const UpdateChecker& checker, const fs::path& exe_path,
                           std::string_view current_version) {
    try {
        // The running file's digest is looked up in the release of its own version, since a newer
        // release's digests belong to other files. The tag is taken to be "v" and the version.
        const auto own = checker.fetch_release_by_tag("v" + std::string(current_version));
        if (own.status != 200 || !own.release) return {};
        const std::vector<UpdateAsset> assets = extract_assets(*own.release);
        if (assets.empty()) return {};
        const std::string wanted = "sha256:" + sha256_file_hex(exe_path);
        for (const auto& asset : assets)
            if (lower_ascii(asset.digest) == wanted) return asset.name;
    } catch (const std::exception&) {
        // Without a match the platform decides.
    }
    return {};
}

// Every system but Windows gets the plain build; only the processor matters here.
std::string platform_asset_name(const std::string& machine) {
    const std::string name = lower_ascii(machine);
    return name == "arm64" || name == "aarch64" ? "Quillmoor_windows_arm64.exe"
                                                : "Quillmoor_windows.exe";
}

}  // namespace

std::string release_page(const UpdateStatus& status) {
    return page_or_default(status.html_url.value_or(""));
}

double unix_time_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

std::string host_machine() {
    utsname system{};
    // If uname() fails, the empty name makes platform_asset_name() choose the plain build.
    return ::uname(&system) == 0 ? system.machine : "";
}

// The numbers between the dots, at least one. "v1.10.x" gives {1, 10, 0}, "2rc3" reads as 2, and
// an empty piece, as in "1..2", is 0.
std::vector<long long> parse_version_tuple(std::string_view text) {
    const std::string version(without_v(strip(text)));
    if (version.empty()) return {0};
    std::vector<long long> numbers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(version.find('.', start), version.size());
        long long number = 0;
        const char* first = version.data() + start;
        // The digit test keeps from_chars from reading a minus sign. On overflow it leaves
        // `number` at 0, so the largest value is put in, and an oversized part ranks high, not
        // low.
        if (start < end && std::isdigit(static_cast<unsigned char>(*first)) &&
            std::from_chars(first, version.data() + end, number).ec ==
                std::errc::result_out_of_range)
            number = std::numeric_limits<long long>::max();
        numbers.push_back(number);
        if (end == version.size()) return numbers;
        start = end + 1;
    }
}

bool version_gt(std::string_view a, std::string_view b) {
    std::vector<long long> left = parse_version_tuple(a);
    std::vector<long long> right = parse_version_tuple(b);
    const std::size_t size = std::max(left.size(), right.size());
    // Zeros fill the shorter one, so "1.2" equals "1.2.0". Vectors compare from the left and by
    // number, which puts 1.10.0 above 1.9.2 where a text comparison would not.
    left.resize(size);
    right.resize(size);
    return left > right;
}

UpdateCheckSettings update_check_settings(const AppPaths& paths) {
    UpdateCheckSettings settings;
    settings.cache_file = paths.update_cache_file();
    return settings;
}

UpdateChecker::UpdateChecker(UpdateCheckSettings settings)
    : settings_(std::move(settings)), status_(std::make_shared<SharedUpdateStatus>()) {}

std::string UpdateChecker::releases_latest_api() const {
    return releases_api(settings_.api_host) + "/latest";
}

std::string UpdateChecker::releases_by_tag_api(std::string_view tag, long long now) const {
    // The time in the query makes the address differ from one second to the next, so a cache keyed
    // by address does not answer in the service's place.
    return releases_api(settings_.api_host) + "/tags/" + std::string(tag) +
           "?t=" + std::to_string(now);
}

void UpdateChecker::run_check(std::string_view current_version, std::stop_token stop) {
    // Set before anything can end the check early, so a stopped check still counts as made, with
    // no error left from an earlier one.
    status_->change([](UpdateStatus& status) {
        status.checked = true;
        status.error.reset();
    });
    const auto path = usable_cache_file(settings_.cache_file);
    Cache cache = load_cache(path);
    const double now = settings_.clock();
    const double last = cache_number(cache, "last_attempt_at");
    // 0 means no attempt is recorded. Failed attempts count too, so repeated starts do not press
    // the service.
    if (last != 0 && now - last < MIN_FETCH_INTERVAL_SEC)
        return report_cached(*status_, cache, current_version);

    const std::string etag(strip(cache_text(cache, "etag")));
    LatestRelease answer;
    std::optional<std::string> failure;
    // These three kinds become a status text; any other exception goes to the caller.
    try {
        answer = fetch_latest_release(etag.empty() ? std::nullopt : std::optional(etag), stop);
    } catch (const HttpsError& error) {
        failure = failure_text(error);
    } catch (const Json::exception& error) {
        failure = error.what();
    } catch (const JsonTooDeep& error) {
        failure = error.what();
    }
    // After a stop, the failure may be only the broken-off request. Returning before the time is
    // set leaves the cache file as it was, and the next check asks again.
    if (stop.stop_requested()) return;
    cache["last_attempt_at"] = now;
    if (failure) return record_failure(*status_, cache, path, *failure);
    // Must come first: a 304 answer carries no release to dereference.
    if (answer.status == 304)
        return record_not_modified(*status_, cache, path, answer.etag, current_version);
    record_release(*status_, cache, path, *answer.release, answer.etag, current_version);
}

UpdateStatus UpdateChecker::get_status() const {
    return status_->get();
}

LatestRelease UpdateChecker::fetch_latest_release(const std::optional<std::string>& etag,
                                                  std::stop_token stop) const {
    RequestHeaders headers = api_headers();
    if (etag) headers.emplace_back("If-None-Match", *etag);
    const HttpResponse response =
        api_get(releases_latest_api(), headers, settings_.request_timeout, std::move(stop));
    std::optional<std::string> answer_etag = header(response, "etag");
    // 304 is outside the success range and would throw below. The etag that was sent is handed
    // back when the answer repeats none, as it is still valid.
    if (response.status == 304) return {std::nullopt, answer_etag ? answer_etag : etag, 304};
    response.throw_unless_success();
    return {parse_release_body(response.body), std::move(answer_etag), response.status};
}

TaggedRelease UpdateChecker::fetch_release_by_tag(std::string_view tag) const {
    if (tag.empty()) return {std::nullopt, 0};
    const auto now = static_cast<long long>(settings_.clock());
    const HttpResponse response =
        api_get(releases_by_tag_api(tag, now), api_headers(), settings_.request_timeout);
    // A version that was never published is an ordinary answer here, not an error:
    // own_asset_name() then finds no match and the platform decides.
    if (response.status == 304 || response.status == 404) return {std::nullopt, response.status};
    response.throw_unless_success();
    return {parse_release_body(response.body), response.status};
}

std::optional<DownloadChoice> UpdateChecker::get_update_asset(
    const fs::path& exe_path, std::string_view current_version) const {
    // A copy, so no lock is held through the request and the hashing below.
    const std::vector<UpdateAsset> assets = get_status().assets;
    if (assets.empty()) return std::nullopt;
    const auto named = [&](const std::string& name) {
        return std::find_if(assets.begin(), assets.end(),
                            [&](const UpdateAsset& asset) { return asset.name == name; });
    };
    std::string target = own_asset_name(*this, exe_path, current_version);
    // The running file's own build is preferred, but only if the new release still has it. A name
    // dropped from the release gives way to the platform's; if that is missing as well, there is
    // no download.
    if (target.empty() || named(target) == assets.end())
        target = platform_asset_name(settings_.machine);
    const auto chosen = named(target);
    if (chosen == assets.end()) return std::nullopt;
    return DownloadChoice{chosen->url, chosen->name};
}

void UpdateChecker::maybe_notify_update(const TraySettings& cfg, const InterfaceTexts& texts,
                                        Workers& workers, std::function<bool()> is_exiting,
                                        AskOpen ask_open) {
    if (!cfg.check_updates) return;
    // The thread keeps this checker and `texts` by reference, so both must outlive it.
    workers.start("update-check", [this, &texts, is_exiting = std::move(is_exiting),
                                   ask_open = std::move(ask_open)](std::stop_token stop) {
        const auto delay =
            std::chrono::duration_cast<std::chrono::milliseconds>(settings_.notice_delay);
        // is_exiting() is asked after the wait, as the program may have begun to exit during it.
        if (stopped_within(stop, delay) || is_exiting()) return;
        try {
            notify_if_newer(texts, ask_open, stop);
        } catch (const std::exception& error) {
            tray_log().warn("Update check failed: {}", error.what());
        }
    });
}

void UpdateChecker::notify_if_newer(const InterfaceTexts& texts, const AskOpen& ask_open,
                                    std::stop_token stop) {
    // Returns normally after a failed request as well; the status then has no update and nothing
    // is asked.
    run_check(proxy_version, stop);
    const UpdateStatus status = get_status();
    if (stop.stop_requested() || !status.has_update) return;
    const std::string page = release_page(status);
    const std::string version =
        status.latest && !status.latest->empty() ? *status.latest : std::string("?");
    // The question receives the stop token too, so it can end with the thread's stop; the page
    // opens on a yes alone.
    if (ask_open(texts.t("update.ask_open", {{"version", version}}), texts.t("app.update_title"),
                 stop))
        settings_.open_url(page);
}

}  // namespace quillmoor
