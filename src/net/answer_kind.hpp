#pragma once
// What an answer's body holds, told by its Content-Type and, when it names
// none, by its first bytes: so a caller that expects audio or JSON can
// refuse an error page in words a person reads instead of handing it on.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::net {

enum class AnswerKind {
    html,  // an error or login page
    json,
    text,  // any other text type: plain, XML, ...
    other,  // whatever else, audio among it
};

AnswerKind answer_kind(std::optional<std::string_view> content_type, std::string_view body);

// Why a body that should be JSON does not parse, naming who sent it:
// "OpenAI answered with an HTML page, not JSON", "... with an empty body",
// "... with text that is not JSON: <its first 200 characters>". The JSON
// reader's own message is meant for developers and stays out.
std::string not_json_cause(std::string_view peer, std::string_view body);

}  // namespace orvane::net
