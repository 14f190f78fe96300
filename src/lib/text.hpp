#pragma once
// Text helpers shared by every module: Unicode-aware trimming, lossy UTF-8
// decoding, excerpts counted in scalar values, and the debug quoting used
// in log lines.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

bool is_unicode_white_space(char32_t c);

// A bound in seconds as a person reads it: "5", "0.3", "1.25".
std::string seconds_text(std::chrono::milliseconds duration);

// Removes leading and trailing Unicode White_Space (not only ASCII blanks).
std::string_view trim(std::string_view text);
std::string trimmed(std::string_view text);
bool is_blank(std::string_view text);

// Invalid sequences become U+FFFD, one for each maximal invalid subpart.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t count);
std::size_t count_scalars(std::string_view text);

// "None", or Some("...") with backslash escapes, for log lines.
std::string debug_quote(const std::optional<std::string>& value);
std::string debug_string(std::string_view value);

std::string to_lower_ascii(std::string_view text);

// The lines of `text`, split at '\n', each without a '\r' that ends it; a
// final '\n' starts no further line.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace orvane::text
