#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "branding.hpp"
#include "text.hpp"

namespace quillmoor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOCK_SUFFIX = ".lock";
constexpr double START_TIME_TOLERANCE = 1.0;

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
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        // Best effort: an empty lock reads as one without a start time, a torn one as junk.
        [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    }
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

std::optional<InstanceLock> InstanceLock::acquire(const AppPaths& paths,
                                                  const ProcessTable& processes, bool packaged) {
    paths.ensure_dirs();
    const FolderGuard guard(paths.dir);
    std::error_code error;
    for (const fs::path& file : lock_files(paths.dir)) {
        const std::string name = file.filename().string();
        const auto pid = pid_of(std::string_view(name).substr(0, name.size() - LOCK_SUFFIX.size()));
        if (pid && held_by_live_instance(file, *pid, processes, packaged)) return std::nullopt;
        fs::remove(file, error);
    }
    fs::path own = paths.dir / (std::to_string(::getpid()) + std::string(LOCK_SUFFIX));
    write_own_lock(own, processes);
    return InstanceLock(std::move(own));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : file_(std::exchange(other.file_, {})) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        delete_file();
        file_ = std::exchange(other.file_, {});
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    delete_file();
}

void InstanceLock::delete_file() noexcept {
    if (file_.empty()) return;
    std::error_code ignored;
    fs::remove(file_, ignored);
}

}  // namespace quillmoor
