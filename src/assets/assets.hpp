#pragma once
// The page's files, compiled into the program as brotli streams and answered
// to the web view from memory. Each file is decompressed anew per request.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::assets {

struct StoredAsset {
    std::string_view path;  // from the build's root, beginning with "/"
    const unsigned char* data;
    std::size_t size;
};

// "'sha256-<base64>'" of a script's uncompressed bytes.
struct ScriptHash {
    std::string_view path;
    std::string_view hash;
};

class AssetTable {
public:
    // `entries` must be sorted by path and outlive the table.
    explicit AssetTable(std::span<const StoredAsset> entries) : entries_(entries) {}

    const StoredAsset* find(std::string_view path) const;
    // The uncompressed bytes; a stored file that does not decompress counts as absent.
    std::optional<std::string> lookup(std::string_view path) const;
    std::vector<std::string_view> paths() const;
    std::size_t size() const { return entries_.size(); }

private:
    std::span<const StoredAsset> entries_;
};

std::optional<std::string> brotli_decompress(std::string_view compressed);

// Percent-decoding that leaves malformed escapes as written and turns bytes
// that are not UTF-8 into U+FFFD.
std::string percent_decode_lossy(std::string_view text);

struct ResolvedAsset {
    std::string path;
    std::string bytes;
};

// Maps a request path to a file: the path itself, then with ".html", then
// as a directory's "index.html", then the page shell "/index.html".
std::optional<ResolvedAsset> resolve(const AssetTable& table, std::string_view request_path);

// From the extension, else from the first bytes.
std::string_view content_type(std::string_view path, std::string_view bytes);

}  // namespace orvane::assets
