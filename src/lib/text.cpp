/*
 * Formats durations and handles UTF-8 text byte by byte, without regard to the locale. Trimming,
 * validating, lossy decoding and debug quoting all step through the input with one strict decoder,
 * which reports a length of 0 for a bad sequence; each caller then decides whether to stop, refuse
 * or substitute. Counting and cutting by scalar skip that decoder and only look for continuation
 * bytes, so they expect valid input.
 */
#include "lib/text.hpp"

#include <cstdint>
#include <cstdio>

namespace orvane::text {

std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    std::string seconds = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", then "05", so the
        // result is "0.05". The remainder is not zero here, so the trimming below stops at a
        // digit. Durations are expected to be zero or more.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        seconds += "." + fraction;
    }
    return seconds;
}


bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        // The run of typographic spaces; the zero-width space 0x200B just past it does not count.
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Decodes one scalar at `pos` of valid UTF-8 (callers trim decoded text).
// Returns the length of the sequence, or 0 when it is not valid.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms. The narrower
    // second-byte ranges below refuse overlong forms after E0 and F0, surrogates after ED, and
    // values above 0x10FFFF after F4.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (pos + i >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return len;
}

// Length of the maximal invalid subpart starting at `pos` (at least 1).
std::size_t invalid_subpart_length(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // Counts the bytes that could still have begun a valid sequence, so one replacement stands for
    // all of them. E2 82 41 gives 2 and leaves the "A" to be read next; ED A0 80 gives 1, as A0 is
    // already out of range after ED.
    std::size_t i = 1;
    for (; i < len && pos + i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    return i;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t c;
        const std::size_t n = decode_at(s, start, c);
        if (n == 0 || !is_unicode_white_space(c)) break;
        start += n;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the previous scalar.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
        char32_t c;
        const std::size_t n = decode_at(s, begin, c);
        // The scalar must fill the whole step back. For a space followed by a stray 0x80 the step
        // is 2 bytes but the space decodes as 1, so trimming stops and both bytes stay.
        if (n != end - begin || !is_unicode_white_space(c)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }
bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string decode_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c;
        const std::size_t n = decode_at(s, pos, c);
        if (n > 0) {
            out.append(s.substr(pos, n));
            pos += n;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += invalid_subpart_length(s, pos);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c;
        const std::size_t n = decode_at(s, pos, c);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string first_scalars(std::string_view s, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos < s.size(); ++i) {
        ++pos;
        while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    }
    return std::string(s.substr(0, pos));
}

std::size_t count_scalars(std::string_view s) {
    std::size_t count = 0;
    for (unsigned char b : s)
        if ((b & 0xC0) != 0x80) ++count;
    return count;
}

std::string debug_string(std::string_view value) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < value.size();) {
        char32_t c;
        std::size_t n = decode_at(value, pos, c);
        if (n == 0) {
            // Written as an escape, while a real U+FFFD in the text is copied as it is, so the two
            // can be told apart.
            out.append("\\u{fffd}");
            pos += invalid_subpart_length(value, pos);
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case 0: out.append("\\0"); break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out.append(buf);
                } else {
                    out.append(value.substr(pos, n));
                }
        }
        pos += n;
    }
    out.push_back('"');
    return out;
}

// Keeps an absent value, None, distinct from an empty one, Some("").
std::string debug_quote(const std::optional<std::string>& value) {
    if (!value) return "None";
    return "Some(" + debug_string(*value) + ")";
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte sequences lie outside A to Z, so valid UTF-8 stays valid.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The views point into the caller's text and must not outlive it. A final newline adds no empty
// line, but inner ones count: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace orvane::text
