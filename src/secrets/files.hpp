#pragma once
// File steps of the settings and the agent's subscription file. Failures
// carry only the system's text; callers put their own words before it.
#include <cstddef>
#include <filesystem>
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
// hold secrets' neighbours and nobody else needs to list them.
Status create_private_directories(const std::filesystem::path& directory);

// A file's new text, written to a temporary file (0600) beside it and
// flushed to disk, that takes the file's place only when committed. Dropped
// uncommitted, it leaves the file and its directory as they were.
class StagedFile {
public:
    static Result<StagedFile> write(const std::filesystem::path& path, std::string_view text);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    // Renames the new text over the file, so readers see the old text or
    // the new text and never a torn one.
    Status commit();

private:
    StagedFile(std::filesystem::path target, std::filesystem::path temporary);

    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty once committed or moved from
};

// Stages the text and commits it at once.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view text);

// Removes the temporaries that interrupted replacements of this file left
// behind (a process killed between writing one and renaming it): only names
// of the file's own temporary pattern, only in the file's own directory.
// Two replacements of the same file must not run at once.
void remove_stale_temporaries(const std::filesystem::path& path);

// The file a path finally names once symbolic links are followed (the path
// itself when it is no link), so replacing it keeps the links in place. A
// link to a missing file names that missing file.
Result<std::filesystem::path> final_link_target(const std::filesystem::path& path);

}  // namespace orvane::secrets::files
