// The release check without the network: arbitrary bytes as the cache file,
// read by run_check (a recent attempt in the cache is reported from it; any
// other case asks an address whose scheme the HTTPS client refuses before it
// connects, and records that failure), and arbitrary bytes as a release
// answer's body, read the way a received answer is.
//
// Input: a byte of choices (bit 0: no cache file; bit 1: an ARM machine),
// two bytes for the cache's length, the cache, then the release body.
#include "fuzz_support.hpp"

#include "bounded_json.hpp"
#include "update_check.hpp"

#include <fstream>

using namespace quillmoor;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The seeds' last attempts lie within the hour before this.
constexpr double NOW = 1'700'000'000.0;
constexpr const char* RUNNING_VERSION = "1.0.0";

UpdateCheckSettings settings(bool arm) {
    UpdateCheckSettings s;
    s.api_host = "unused://update-check.invalid";
    s.clock = [] { return NOW; };
    s.cache_file = fuzz::scratch_dir() / "cache" / "update_check.json";
    s.machine = arm ? "aarch64" : "x86_64";
    s.open_url = [](const std::string&) { return true; };
    return s;
}

void check_status(const UpdateStatus& status) {
    FUZZ_CHECK(status.checked);
    FUZZ_CHECK(!(status.has_update && status.ahead_of_release));
    FUZZ_CHECK(!release_page(status).empty());
    if (status.error) FUZZ_CHECK(!status.has_update && !status.latest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const ByteView cache = in.take(in.u16());
    const std::string body(fuzz::as_text(in.rest()));

    UpdateChecker checker(settings(mode & 2));
    const fs::path cache_file = fs::path(settings(false).cache_file);
    std::error_code ignored;
    fs::create_directories(cache_file.parent_path(), ignored);
    if (mode & 1)
        fs::remove(cache_file, ignored);
    else
        fuzz::write_file(cache_file, cache);

    checker.run_check(RUNNING_VERSION);
    const UpdateStatus status = checker.get_status();
    check_status(status);
    // The cache as the check left it is read back by the next check.
    UpdateChecker(settings(mode & 2)).run_check(RUNNING_VERSION);

    const auto choice =
        checker.get_update_asset(fuzz::scratch_dir() / "Quillmoor.exe", RUNNING_VERSION);
    if (choice)
        FUZZ_CHECK(std::any_of(status.assets.begin(), status.assets.end(),
                               [&](const UpdateAsset& a) { return a.url == choice->url; }));

    try {
        const Json release = parse_release_body(body);
        if (release.is_object()) {
            for (const UpdateAsset& asset : extract_assets(release))
                FUZZ_CHECK(!asset.name.empty() && !asset.url.empty());
            const auto tag = release.find("tag_name");
            if (tag != release.end() && tag->is_string()) {
                const std::string name = tag->get<std::string>();
                parse_version_tuple(name);
                FUZZ_CHECK(
                    !(version_gt(name, RUNNING_VERSION) && version_gt(RUNNING_VERSION, name)));
            }
        }
    } catch (const Json::exception&) {
        // Not JSON, or a member of the wrong kind: the check reports it as a failure.
    } catch (const JsonTooDeep&) {
        // Likewise.
    }
    return 0;
}
