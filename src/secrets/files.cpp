#include "secrets/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/encoding.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"

namespace orvane::secrets::files {

namespace fs = std::filesystem;

namespace {

Failure os_failure(int error_number) { return fail(process::os_error_text(error_number)); }

bool is_existing_directory(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return success();
}

// Makes the rename itself durable; the new text is already on disk, so a
// failure here changes nothing the caller could act on.
void flush_directory(const fs::path& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// mkostemp's six characters, from the letters and digits.
constexpr std::string_view temporary_suffix = "XXXXXX";

fs::path temporary_name_pattern(const fs::path& path) {
    return path.parent_path() / ("." + path.filename().string() + "." + std::string(temporary_suffix));
}

bool is_temporary_name_of(const fs::path& path, std::string_view name) {
    const std::string prefix = "." + path.filename().string() + ".";
    if (name.size() != prefix.size() + temporary_suffix.size() || !name.starts_with(prefix)) return false;
    const std::string_view suffix = name.substr(prefix.size());
    return std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

Result<fs::path> home_directory() {
    const char* home = std::getenv("HOME");
    if (!home || !text::is_valid_utf8(home)) return fail("HOME is not set");
    return fs::path(home);
}

bool has_metadata(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_utf8_file(const fs::path& path, std::size_t max_bytes) {
    // Not blocking on the open: opening a FIFO for reading waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return os_failure(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error_number = errno;
        ::close(fd);
        return os_failure(error_number);
    }
    auto too_large = [&] {
        ::close(fd);
        const bool whole_mib = max_bytes % (1024 * 1024) == 0;
        return fail("the file is larger than " + (whole_mib ? std::to_string(max_bytes / (1024 * 1024)) + " MiB"
                                                            : std::to_string(max_bytes) + " bytes"));
    };
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();
    // A regular file never blocks; the flag only mattered for the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string content;
    char buffer[16384];
    for (;;) {
        if (content.size() > max_bytes) return too_large();  // it grew meanwhile
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            ::close(fd);
            return os_failure(error_number);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!text::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
    return content;
}

namespace {

// "mkdir: File exists" says nothing of a link whose target is gone; name both.
std::optional<Failure> dangling_link(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
    if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (error) return std::nullopt;
    return fail(path.string() + " is a link to " + target.string() + ", which does not exist");
}

}  // namespace

Status create_private_directories(const fs::path& directory) {
    if (directory.empty() || ::mkdir(directory.c_str(), 0700) == 0) return success();
    int error_number = errno;
    if (error_number == ENOENT && directory.has_parent_path()) {
        ORVANE_TRY_STATUS(create_private_directories(directory.parent_path()));
        if (::mkdir(directory.c_str(), 0700) == 0) return success();
        error_number = errno;
    }
    // Already there (or made by another process meanwhile).
    if (is_existing_directory(directory)) return success();
    if (error_number == EEXIST) {
        if (auto link = dangling_link(directory)) return *link;
    }
    return os_failure(error_number);
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::string digest_of(std::string_view text) { return encoding::hex_lower(encoding::sha256(text)); }

Result<std::optional<FileVersion>> version_of(const fs::path& path) {
    const auto identity = identity_of(path);
    if (!identity) return std::optional<FileVersion>{};
    ORVANE_TRY(text, read_utf8_file(path));
    // Read after the identity: a file put in its place meanwhile differs in one or the other.
    if (identity_of(path) != identity) return fail("the file was replaced while it was read");
    return std::optional<FileVersion>{FileVersion{*identity, digest_of(text)}};
}

StagedFile::StagedFile(fs::path target, fs::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, fs::path())),
      fd_(std::exchange(other.fd_, -1)),
      identity_(other.identity_) {}

StagedFile::~StagedFile() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    release();
}

void StagedFile::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<StagedFile> StagedFile::write(const fs::path& path, std::string_view text) {
    std::string pattern = temporary_name_pattern(path).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return os_failure(errno);
    // Locked until it is renamed or removed: a sweep passes it by.
    ::flock(fd, LOCK_EX | LOCK_NB);
    StagedFile staged(path, fs::path(name.data()), fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_failure(errno);
    staged.identity_ = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    ORVANE_TRY_STATUS(write_all(fd, text));
    if (::fsync(fd) != 0) return os_failure(errno);
    return staged;
}

Status StagedFile::commit() {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return os_failure(errno);
    temporary_.clear();
    release();
    flush_directory(target_.parent_path());
    return success();
}

Status replace_file_atomically(const fs::path& path, std::string_view text) {
    ORVANE_TRY(staged, StagedFile::write(path, text));
    return staged.commit();
}

namespace {

// A temporary whose writer is gone: a regular file (never a link) that
// nobody holds locked. Locking it keeps a writer that starts now from
// taking it back before it is gone.
void remove_if_abandoned(const fs::path& candidate) {
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(candidate.c_str());
    ::close(fd);
}

}  // namespace

void remove_stale_temporaries(const fs::path& path) {
    const fs::path directory = path.parent_path();
    std::error_code error;
    fs::directory_iterator entries(directory.empty() ? fs::path(".") : directory, error);
    if (error) return;  // nothing to clear; the write that follows reports a missing directory
    for (const auto& entry : entries) {
        const fs::path name = entry.path().filename();
        if (is_temporary_name_of(path, name.string())) remove_if_abandoned(directory / name);
    }
}

bool is_temporary_of(const fs::path& path, const fs::path& candidate) {
    return candidate.parent_path() == path.parent_path() && is_temporary_name_of(path, candidate.filename().string());
}

Status remove_file_durably(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return success();
        return os_failure(errno);
    }
    flush_directory(path.parent_path());
    return success();
}

namespace {

int open_lock_file(const fs::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A blocking flock handed to a thread of its own, since flock has no timeout.
// Asking without waiting, now and then, lost to a process that saves back to
// back: it takes the lock again before the asker looks, for as long as it
// goes on. A blocked waiter is woken the moment the lock is let go.
struct LockWaiter {
    std::mutex mutex;
    std::condition_variable woken;
    bool done = false;
    bool given_up = false;
    int error_number = 0;
};

void wait_blocking(const std::shared_ptr<LockWaiter>& waiter, int fd) {
    int error_number = 0;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_number = errno;
        break;
    }
    std::lock_guard lock(waiter->mutex);
    if (waiter->given_up) {
        // Nobody takes it any more: closing lets the lock go again.
        ::close(fd);
        return;
    }
    waiter->done = true;
    waiter->error_number = error_number;
    waiter->woken.notify_all();
}

}  // namespace

Status FileLock::lock(std::chrono::milliseconds bound) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return success();
    if (errno != EWOULDBLOCK && errno != EINTR) return os_failure(errno);
    auto waiter = std::make_shared<LockWaiter>();
    try {
        std::thread([waiter, fd = fd_] { wait_blocking(waiter, fd); }).detach();
    } catch (const std::system_error& error) {
        return os_failure(error.code().value());
    }
    std::unique_lock lock(waiter->mutex);
    if (!waiter->woken.wait_for(lock, bound, [&] { return waiter->done; })) {
        // The waiting thread keeps the descriptor and closes it once the
        // holder lets go (a stopped holder keeps that thread waiting).
        waiter->given_up = true;
        fd_ = -1;
        return fail("the lock is held", FailureKind::timed_out);
    }
    if (waiter->error_number != 0) return os_failure(waiter->error_number);
    return success();
}

Result<FileLock> FileLock::open(const fs::path& path) {
    const int fd = open_lock_file(path);
    if (fd < 0) return os_failure(errno);
    return FileLock(fd);
}

Result<std::optional<FileLock>> FileLock::open_for_reading(const fs::path& path) {
    int fd = open_lock_file(path);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::optional<FileLock>{};
    return std::optional<FileLock>{FileLock(fd)};
}

Status FileLock::note(std::string_view doing) {
    if (::ftruncate(fd_, 0) != 0) return os_failure(errno);
    std::string_view left = doing;
    off_t offset = 0;
    while (!left.empty()) {
        const ssize_t written = ::pwrite(fd_, left.data(), left.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        left.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return success();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

SlowFolder::SlowFolder(fs::path directory, std::chrono::milliseconds bound)
    : directory_(std::move(directory)),
      bound_(bound),
      who_("the settings folder " + directory_.string()),
      service_(who_) {}

SlowFolder& SlowFolder::of(const fs::path& directory) {
    static std::mutex mutex;
    // Never freed: a step stuck in the background may outlive every caller.
    static auto* folders = new std::map<fs::path, std::unique_ptr<SlowFolder>>();
    std::lock_guard lock(mutex);
    auto& folder = (*folders)[directory];
    if (!folder) folder = std::make_unique<SlowFolder>(directory, default_bound);
    return *folder;
}

Failure SlowFolder::unanswered() const {
    return fail(who_ + " did not answer within " + text::seconds_text(bound_) + " s", FailureKind::timed_out);
}

// A step refused behind a stuck one says "<folder> has not answered for
// 7.2 s (<folder> did not answer within 5 s)": the folder once is enough.
Failure SlowFolder::reword(Failure failure) const {
    const std::string repeated = "(" + unanswered().message + ")";
    if (const auto at = failure.message.find(repeated); at != std::string::npos)
        failure.message.replace(at, repeated.size(),
                                "(it did not answer within " + text::seconds_text(bound_) + " s)");
    return failure;
}

Result<fs::path> final_link_target(const fs::path& path) {
    fs::path current = path;
    // As many hops as the kernel follows before it gives up with ELOOP.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) return current;
            return os_failure(errno);
        }
        if (!S_ISLNK(info.st_mode)) return current;
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0) return os_failure(errno);
        fs::path next(std::string(target.data(), static_cast<std::size_t>(length)));
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return os_failure(ELOOP);
}

}  // namespace orvane::secrets::files
