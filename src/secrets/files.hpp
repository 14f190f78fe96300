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

// Writes a temporary file (0600) beside the target, flushes it to disk and
// renames it over the target, so readers see the old text or the new text
// and never a torn one.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view text);

// The file a path finally names once symbolic links are followed (the path
// itself when it is no link), so replacing it keeps the links in place. A
// link to a missing file names that missing file.
Result<std::filesystem::path> final_link_target(const std::filesystem::path& path);

}  // namespace orvane::secrets::files
