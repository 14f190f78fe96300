#pragma once
// File steps of the settings and the agent's subscription file. Failures
// carry only the system's text; callers put their own words before it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/result.hpp"
#include "lib/stalled_service.hpp"

namespace orvane::secrets::files {

// HOME as text; unset or not valid UTF-8 is "HOME is not set". An empty
// value is no error: paths below it are then relative.
Result<std::filesystem::path> home_directory();

// Whether the path's metadata can be read at all (symbolic links followed).
bool has_metadata(const std::filesystem::path& path);

// How large a file read whole may be: settings and the agent's files are a
// few kilobytes, and a huge one would be read whole on the thread that asked.
constexpr std::size_t max_read_bytes = 4 * 1024 * 1024;

// The whole file as text. Refused: anything but a regular file (a FIFO would
// hold the reader until someone writes to it; "not a regular file"), a file
// larger than `max_bytes` ("the file is larger than 4 MiB"), and bytes that
// are not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes = max_read_bytes);

// Creates the directory and every missing one above it, each 0700: they
// hold secrets' neighbours and nobody else needs to list them. A dangling
// link on the way is named with where it points ("<link> is a link to
// <target>, which does not exist").
Status create_private_directories(const std::filesystem::path& directory);

// Which file a path names: two names of one file, or a file renamed, give
// the same identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// None when nothing is there (links followed).
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Which file a path names and what it holds, as evidence of whether anyone
// has replaced or rewritten it since: the identity alone is not enough, as a
// file system hands a freed inode number to the next file made (tmpfs does).
struct FileVersion {
    FileIdentity identity;
    std::string digest;  // SHA-256 of the content, hex
    bool operator==(const FileVersion&) const = default;
};
// None when nothing is there; the read's failure for anything unreadable.
Result<std::optional<FileVersion>> version_of(const std::filesystem::path& path);
// SHA-256 of the text, hex, as `FileVersion::digest` has it.
std::string digest_of(std::string_view text);

// A file's new text, written to a temporary file (0600) beside it and
// flushed to disk, that takes the file's place only when committed. Dropped
// uncommitted, it leaves the file and its directory as they were. The
// temporary is locked (flock) by its writer until then, so a sweep of other
// processes can tell it from one whose writer is gone.
class StagedFile {
public:
    static Result<StagedFile> write(const std::filesystem::path& path, std::string_view text);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    const std::filesystem::path& temporary() const { return temporary_; }
    FileIdentity identity() const { return identity_; }

    // Renames the new text over the file, so readers see the old text or
    // the new text and never a torn one.
    Status commit();

private:
    StagedFile(std::filesystem::path target, std::filesystem::path temporary, int fd);
    void release();

    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty once committed or moved from
    int fd_ = -1;  // holds the temporary's lock
    FileIdentity identity_;
};

// Stages the text and commits it at once.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view text);

// Removes the temporaries that interrupted replacements of this file left
// behind (a process killed between writing one and renaming it): only names
// of the file's own temporary pattern, only in the file's own directory, and
// only those no writer holds locked any more.
void remove_stale_temporaries(const std::filesystem::path& path);

// Whether the name is one of `path`'s temporaries, in `path`'s directory.
bool is_temporary_of(const std::filesystem::path& path, const std::filesystem::path& candidate);

// Removes the file and makes the removal durable; a missing file is no error.
Status remove_file_durably(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a lock file, shared by every process
// that takes it on the same file; released when dropped. Opening the file
// and waiting for the lock are apart, so a folder that stops answering and a
// holder that takes its time are told apart.
class FileLock {
public:
    // The lock file, opened but not locked; created (0600) when missing.
    static Result<FileLock> open(const std::filesystem::path& path);
    // As `open`, but where the lock file cannot be made (a read-only folder)
    // there is nobody who could write beside it: none, no error.
    static Result<std::optional<FileLock>> open_for_reading(const std::filesystem::path& path);
    // Waits up to `bound` for the lock; past it the failure's kind is
    // `timed_out`, and the file is let go of.
    Status lock(std::chrono::milliseconds bound);

    // What the holder is doing, written into the lock file for the processes
    // that wait for it to read (the file holds nothing else).
    Status note(std::string_view doing);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The steps on one folder that may stop answering (a network or FUSE mount
// that stalls): each runs on a thread of its own and is waited for up to the
// folder's bound. Past it the caller is told "the settings folder <folder>
// did not answer within 5 s" while the step goes on in the background, and
// the steps of every caller after it fail at once saying how long the folder
// has been silent, until the stuck step returns (lib/stalled_service.hpp).
// What a step uses it must own: it may outlive its caller.
class SlowFolder {
public:
    static constexpr std::chrono::milliseconds default_bound{std::chrono::seconds(5)};

    // One for each folder, shared by every caller in the process.
    static SlowFolder& of(const std::filesystem::path& directory);

    const std::filesystem::path& directory() const { return directory_; }
    std::chrono::milliseconds bound() const { return bound_; }

    template <class Value>
    Result<Value> step(std::function<Result<Value>()> work) {
        return reworded(service_.call<Value>(bound_, std::move(work), unanswered()));
    }

    // Lets go of what `owned` holds (a descriptor whose close the folder
    // must answer, a staged file to remove) in a step, or on a thread of its
    // own when the folder does not answer: never on the caller's thread.
    template <class T>
    void drop(std::shared_ptr<T> owned) {
        if (!owned) return;
        auto holder = std::make_shared<std::shared_ptr<T>>(std::move(owned));
        auto dropped = step<Unit>([holder]() -> Status {
            holder->reset();
            return success();
        });
        if (!dropped.ok() && holder.use_count() == 1)
            std::thread([holder]() mutable { holder->reset(); }).detach();
    }

    SlowFolder(std::filesystem::path directory, std::chrono::milliseconds bound);

private:
    Failure unanswered() const;
    template <class Value>
    Result<Value> reworded(Result<Value> result) const {
        if (result.ok()) return result;
        return Result<Value>(reword(result.failure()));
    }
    Failure reword(Failure failure) const;

    std::filesystem::path directory_;
    std::chrono::milliseconds bound_;
    std::string who_;
    StalledService service_;
};

// The file a path finally names once symbolic links are followed (the path
// itself when it is no link), so replacing it keeps the links in place. A
// link to a missing file names that missing file.
Result<std::filesystem::path> final_link_target(const std::filesystem::path& path);

}  // namespace orvane::secrets::files
