#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "branding.hpp"
#include "text.hpp"

namespace quillmoor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOCK_SUFFIX = ".lock";
constexpr double START_TIME_TOLERANCE = 1.0;

std::mutex lock_path_mutex;
std::optional<fs::path> own_lock_file;

// Holds an advisory lock on the folder itself while it lives, so that two starting
// instances examine and write lock files one after the other; no extra file is needed.
class FolderGuard {
public:
    explicit FolderGuard(const fs::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FolderGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

private:
    int fd_;
};

std::optional<pid_t> pid_of(std::string_view stem) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(stem.data(), stem.data() + stem.size(), pid);
    if (error != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
    return pid;
}

// The lock file's JSON; an empty map when it is empty, unreadable or no JSON.
nlohmann::json read_metadata(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// `value` as a real number, where JSON numbers and texts holding one both count.
std::optional<double> as_number(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// The files "*.lock" of `dir` in listing order, listed before any is deleted.
std::vector<fs::path> lock_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error))
        if (entry.path().filename().string().ends_with(LOCK_SUFFIX) && entry.is_regular_file(error))
            files.push_back(entry.path());
    return files;
}

bool held_by_live_instance(const fs::path& file, pid_t pid, const ProcessTable& processes,
                           bool packaged) {
    const auto process = processes.find(pid);
    return process && same_process(read_metadata(file), *process, packaged);
}

// Writes "{"create_time": <start>}" into a new lock file; an empty file when the start
// time is unknown or the write fails, no file when it cannot be created.
void write_own_lock(const fs::path& file, const ProcessTable& processes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string content;
    if (const auto own = processes.find(::getpid()))
        content = "{\"create_time\": " + nlohmann::json(own->create_time).dump() + "}";
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        static_cast<void>(::ftruncate(fd, 0));
    ::close(fd);
}

}  // namespace

bool same_process(const nlohmann::json& meta, const ProcessInfo& process, bool packaged) {
    if (!meta.is_object()) return false;
    const auto recorded = meta.contains("create_time") ? as_number(meta["create_time"]) : 0.0;
    if (!recorded) return false;
    if (*recorded > 0 && std::abs(*recorded - process.create_time) > START_TIME_TOLERANCE)
        return false;
    return packaged && lower_ascii(process.name).find(lower_ascii(APP_NAME)) != std::string::npos;
}

bool acquire_lock(const ProcessTable& processes, bool packaged) {
    ensure_dirs();
    const fs::path dir = app_dir();
    const FolderGuard guard(dir);
    std::error_code error;
    for (const fs::path& file : lock_files(dir)) {
        const std::string name = file.filename().string();
        const auto pid = pid_of(std::string_view(name).substr(0, name.size() - LOCK_SUFFIX.size()));
        if (pid && held_by_live_instance(file, *pid, processes, packaged)) return false;
        fs::remove(file, error);
    }
    const fs::path own = dir / (std::to_string(::getpid()) + std::string(LOCK_SUFFIX));
    write_own_lock(own, processes);
    std::lock_guard lock(lock_path_mutex);
    own_lock_file = own;
    return true;
}

void release_lock() {
    std::lock_guard lock(lock_path_mutex);
    if (!own_lock_file) return;
    std::error_code ignored;
    fs::remove(*own_lock_file, ignored);
    own_lock_file.reset();
}

std::optional<fs::path> lock_file_path() {
    std::lock_guard lock(lock_path_mutex);
    return own_lock_file;
}

}  // namespace quillmoor
