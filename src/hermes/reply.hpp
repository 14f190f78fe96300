#pragma once
// One reply of the agent as the callback server reads it. Agents post it in
// several shapes; the reader accepts the strict record, a lenient object with
// the words under any of a few names, and the bare HTTP-callback shape.
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::hermes::callback {

struct HermesReply {
    std::string kind;
    std::optional<std::string> turn_id;
    std::optional<std::string> text;
    std::optional<std::string> detail;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<json::Value> usage;

    friend bool operator==(const HermesReply&, const HermesReply&) = default;
};

// All seven keys in their order, absent values as null; the agent's own
// snake_case keys.
json::Json to_json(const HermesReply& reply);

// The first of "text", "content", "message", "response", "reply" and
// "answer" that is a string with something left after trimming, trimmed.
std::optional<std::string> text_from_value(const json::Value& value);

// Fails with the JSON parser's or the record reader's description.
Result<HermesReply> parse_hermes_reply(std::string_view body);

}  // namespace orvane::hermes::callback
