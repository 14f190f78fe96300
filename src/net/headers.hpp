#pragma once
// Header lists keep the caller's order: requests are written exactly so.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace orvane::net {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

using Headers = std::vector<Header>;

// The value of the first header of that name (names compare case-insensitively).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A name must be an HTTP token; a value may hold no byte below 0x20 other than
// tab, nor 0x7F, so that nothing can be smuggled into the request head.
// Failures: "failed to parse header name", "failed to parse header value".
Status validate_header(std::string_view name, std::string_view value);
Status validate_headers(const Headers& headers);

}  // namespace orvane::net
