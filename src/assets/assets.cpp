/*
 * Finds a page file for a request path and unpacks it from the embedded brotli table. resolve
 * decodes the path and tries its candidates in turn; each goes through AssetTable::lookup, a
 * binary search followed by a full decompression. content_type works apart from this, on the path
 * and bytes of a file already found. Nothing is cached or shared between calls.
 */
#include "assets/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "lib/text.hpp"

namespace orvane::assets {

const StoredAsset* AssetTable::find(std::string_view path) const {
    // The binary search relies on the table being sorted by path. It yields the first entry not
    // less than the key, which may be a different file, hence the equality check after it.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                               [](const StoredAsset& entry, std::string_view key) { return entry.path < key; });
    if (it == entries_.end() || it->path != path) return nullptr;
    return &*it;
}

std::optional<std::string> AssetTable::lookup(std::string_view path) const {
    const StoredAsset* entry = find(path);
    if (!entry) return std::nullopt;
    return brotli_decompress({reinterpret_cast<const char*>(entry->data), entry->size});
}

std::vector<std::string_view> AssetTable::paths() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.path);
    return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> buffer;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t available_in = compressed.size();
    BrotliDecoderResult result;
    // The whole input is handed over at the start, and each round empties one 64 KiB buffer: a 150
    // KiB file takes rounds of 64, 64 and 22. A truncated stream asks for more input, which ends
    // the loop as a failure.
    do {
        std::uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Bytes left over after the end of the stream count as damage too, not only a decoding error.
    const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!complete) return std::nullopt;
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<ResolvedAsset> serve(const AssetTable& table, std::string path) {
    auto bytes = table.lookup(path);
    if (!bytes) return std::nullopt;
    return ResolvedAsset{std::move(path), std::move(*bytes)};
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the sign, so a trailing "%4" is kept as written. Decoding is
        // done once: "%2541" becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    // UTF-8 is checked only after all escapes are bytes again, because one character can span
    // several: "%C3%A9" is a single "é".
    return text::decode_utf8_lossy(bytes);
}

std::optional<ResolvedAsset> resolve(const AssetTable& table, std::string_view request_path) {
    if (ends_with(request_path, "/")) request_path.remove_suffix(1);
    std::string path = percent_decode_lossy(request_path);
    // "/" has become empty by now and means the start page. Otherwise the first character is
    // dropped as the leading slash, so a request path must begin with one.
    path = path.empty() ? "index.html" : path.substr(1);

    // For "/docs/" this tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html". An
    // unknown path therefore gets the page shell, and the result's `path` names the file served
    // rather than the one asked for.
    for (std::string candidate :
         {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
        if (auto found = serve(table, std::move(candidate))) return found;
    }
    return std::nullopt;
}

std::string_view content_type(std::string_view path, std::string_view bytes) {
    static constexpr std::pair<std::string_view, std::string_view> by_extension[] = {
        {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".webp", "image/webp"},       {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".txt", "text/plain"},
        {".wasm", "application/wasm"}, {".map", "application/json"},
    };
    // Only the copy is lower-cased, so "/LOGO.PNG" is typed as a PNG although the table lookup
    // itself is case-sensitive.
    const std::string lower = text::to_lower_ascii(path);
    for (const auto& [extension, type] : by_extension)
        if (ends_with(lower, extension)) return type;

    auto starts = [&](std::string_view magic, std::size_t at = 0) { return bytes.substr(at, magic.size()) == magic; };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    if (starts("GIF8")) return "image/gif";
    if (starts("<!doctype html") || starts("<!DOCTYPE html") || starts("<html")) return "text/html";
    return "application/octet-stream";
}

}  // namespace orvane::assets
