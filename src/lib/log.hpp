#pragma once
#include <string_view>

namespace orvane::log {

// Writes one line to standard error with a single write, so lines from
// several threads never interleave.
void line(std::string_view text);

}  // namespace orvane::log
