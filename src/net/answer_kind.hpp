#pragma once
// What an answer's body holds, told by its Content-Type and, when it names
// none, by its first bytes: so a caller that expects audio or JSON can
// refuse an error page in words a person reads instead of handing it on.
#include <cstdint>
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

// Why JSON that parsed is not what was asked for, in the words
// json::ShapeFaultNote gives the fault: "ElevenLabs answered with JSON of an
// unexpected shape: the field `voice_id` is missing".
std::string unexpected_shape_cause(std::string_view peer, std::string_view fault_words);

// What an error answer says, for texts like "<provider> TTS failed with
// status 401: <this>": the body's first `characters` characters; "the
// answer was empty" for a body with nothing in it; for a redirect (3xx
// with a Location), "a redirect to <Location>, which is not followed", as
// no call of the core follows one to where its credentials would go.
std::string error_answer_text(std::uint16_t status, std::optional<std::string_view> location, std::string_view body,
                              std::size_t characters = 500);

}  // namespace orvane::net
