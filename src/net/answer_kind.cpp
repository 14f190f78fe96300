/*
 * Classifies an HTTP answer and words the reason it could not be used. A declared media type
 * decides alone; the body is inspected only when that type is missing or blank. The text builders
 * decode bytes lossily before cutting them, because the cut counts scalar values of valid UTF-8.
 */
#include "net/answer_kind.hpp"

#include "lib/json.hpp"
#include "lib/text.hpp"

namespace orvane::net {
namespace {

// The size test must come first: with a shorter text the subtraction would wrap and substr would
// throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "text/html; charset=utf-8" -> "text/html"
std::string media_type(std::string_view content_type) {
    // Without a ';' find gives npos and substr keeps the whole value. " Text/HTML ; q=1" becomes
    // "text/html".
    return text::to_lower_ascii(text::trim(content_type.substr(0, content_type.find(';'))));
}

bool looks_like_html(std::string_view body) {
    const std::string start = text::to_lower_ascii(text::trim(body.substr(0, 1024)));
    // The last test catches pages that open with a comment or an XML declaration, such as "<!-- x
    // --><html>", if the tag lies within the first 1024 bytes.
    return start.starts_with("<!doctype html") || start.starts_with("<html") ||
           (start.starts_with("<") && start.find("<html") != std::string::npos);
}

bool parses_as_json(std::string_view body) {
    const std::string_view start = text::trim(body);
    // Bare scalars such as 42 are valid JSON but are turned down here, so short plain text is not
    // taken for JSON.
    if (start.empty() || (start.front() != '{' && start.front() != '[')) return false;
    return json::parse_within_depth(body).index() == 0;
}

}  // namespace

AnswerKind answer_kind(std::optional<std::string_view> content_type, std::string_view body) {
    const std::string type = content_type ? media_type(*content_type) : std::string();
    if (type.empty()) {
        if (looks_like_html(body)) return AnswerKind::html;
        if (parses_as_json(body)) return AnswerKind::json;
        return AnswerKind::other;
    }
    if (type == "text/html" || type == "application/xhtml+xml") return AnswerKind::html;
    // Order matters: "text/html" and "text/json" would both match the "text/" prefix tested below.
    if (ends_with(type, "/json") || ends_with(type, "+json")) return AnswerKind::json;
    if (type.starts_with("text/") || ends_with(type, "/xml") || ends_with(type, "+xml")) return AnswerKind::text;
    return AnswerKind::other;
}

std::string not_json_cause(std::string_view peer, std::string_view body) {
    const std::string who(peer);
    if (text::trim(body).empty()) return who + " answered with an empty body";
    if (looks_like_html(body)) return who + " answered with an HTML page, not JSON";
    return who + " answered with text that is not JSON: " + text::first_scalars(text::decode_utf8_lossy(body), 200);
}

std::string unexpected_shape_cause(std::string_view peer, std::string_view fault_words) {
    return std::string(peer) + " answered with JSON of an unexpected shape: " + std::string(fault_words);
}

std::string error_answer_text(std::uint16_t status, std::optional<std::string_view> location, std::string_view body,
                              std::size_t characters) {
    // 304 means Not Modified and points nowhere, so it is reported by its body like other
    // statuses.
    const bool redirect = status >= 300 && status <= 399 && status != 304;
    if (redirect && location && !text::trim(*location).empty())
        return "a redirect to " + text::first_scalars(text::decode_utf8_lossy(text::trim(*location)), characters) +
               ", which is not followed";
    if (text::trim(body).empty()) {
        // A 302 with neither Location nor body gets this text, while a 300 falls through to the
        // empty answer.
        if (redirect && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308))
            return "a redirect without a Location, which is not followed";
        return "the answer was empty";
    }
    return text::first_scalars(text::decode_utf8_lossy(body), characters);
}

}  // namespace orvane::net
