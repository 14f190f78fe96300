/*
 * Looks up and checks HTTP headers by plain ASCII rules, independent of the locale. The HTTP
 * client validates a request's headers before writing any into the head.
 */
#include "net/headers.hpp"

#include <algorithm>

namespace orvane::net {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return kExtra.find(c) != std::string_view::npos;
}

}  // namespace

// The view points into the list's own string, so it lasts only while that header is neither
// changed nor moved.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& header : headers)
        if (equal_ignoring_case(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

Status validate_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
        return fail("failed to parse header name");
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8, pass; an empty value passes too.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("failed to parse header value");
    return success();
}

Status validate_headers(const Headers& headers) {
    for (const auto& header : headers) ORVANE_TRY_STATUS(validate_header(header.name, header.value));
    return success();
}

}  // namespace orvane::net
