#pragma once
// File steps of the settings and the agent's subscription file. Failures
// carry only the system's text; callers put their own words before it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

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
// that takes it on the same file; released when dropped.
class FileLock {
public:
    // Waits up to `bound` for the lock; past it the failure's kind is
    // `timed_out`. The lock file is created (0600) when missing.
    static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds bound);
    // As `acquire`, but where the lock file cannot be made (a read-only
    // folder) there is nobody who could write beside it: no lock, no error.
    static Result<std::optional<FileLock>> acquire_for_reading(const std::filesystem::path& path,
                                                               std::chrono::milliseconds bound);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    static Result<FileLock> wait_for(int fd, std::chrono::milliseconds bound);
    int fd_ = -1;
};

// The file a path finally names once symbolic links are followed (the path
// itself when it is no link), so replacing it keeps the links in place. A
// link to a missing file names that missing file.
Result<std::filesystem::path> final_link_target(const std::filesystem::path& path);

}  // namespace orvane::secrets::files
