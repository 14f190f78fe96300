/*
 * Parses JSON text and turns a parse failure into a message with a position but without the input
 * the parser quotes. A byte-order mark is refused first; then the parser reads through iterators
 * that keep a byte count, which both failure branches turn into line and column.
 */
#include "secrets/json_text.hpp"

#include <algorithm>

namespace orvane::secrets::json_text {

std::string position_suffix(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view read = text.substr(0, offset);
    const auto line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const auto last_break = read.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const nlohmann::detail::exception& error) {
    std::string_view message = error.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <words>"
    if (auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    if (message.starts_with("parse error")) {
        if (auto words = message.find(": "); words != std::string_view::npos) message.remove_prefix(words + 2);
    }
    std::string words(message);
    // The parser quotes what it read last, which may be part of a secret.
    if (auto quoted = words.find("; last read: '"); quoted != std::string::npos) {
        // Searching from the end means quoted input that itself contains this phrase is erased
        // too. The cut runs through the closing quote, leaving "; expected ...".
        const auto expected = words.rfind("'; expected ");
        if (expected != std::string::npos && expected > quoted) words.erase(quoted, expected + 1 - quoted);
        else words.erase(quoted);
    }
    return words;
}

Status refuse_byte_order_mark(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte order mark" + position_suffix(text, 1));
    return success();
}

Result<json::Value> parse(std::string_view text) {
    ORVANE_TRY_STATUS(refuse_byte_order_mark(text));
    std::size_t consumed = 0;
    const char* start = text.data();
    try {
        // The count lives outside the iterators, so it survives the parser copying them; the end
        // iterator has no counter.
        return json::Value::parse(TrackedInput(start, &consumed, start),
                                  TrackedInput(start + text.size(), nullptr, start), json::guard_nesting_depth);
    } catch (const nlohmann::detail::exception& error) {
        return fail(describe(error) + position_suffix(text, consumed));
    } catch (const json::NestedTooDeep&) {
        return fail(std::string(json::nested_too_deep_text) + position_suffix(text, consumed));
    }
}

}  // namespace orvane::secrets::json_text
