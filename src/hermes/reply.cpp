/*
 * Reads the body of one agent reply into a HermesReply, trying three shapes from the strictest to
 * the loosest. parse_hermes_reply parses the JSON, keeps the strict reading if it is good enough,
 * then tries the lenient one, and last the HTTP-callback shape, whose failure is the one the
 * caller sees. text_from_value finds the words under several names and serves the lenient reading
 * for both the object and its payload. No state is changed between calls.
 */
#include "hermes/reply.hpp"

#include <array>

#include "lib/record.hpp"
#include "lib/text.hpp"

namespace orvane::hermes::callback {

namespace {

// A member that is a string holding more than white space, trimmed.
std::optional<std::string> non_blank_member(const json::Value& object, std::string_view key) {
    // Values that are not objects are allowed and hold nothing, so callers can pass a payload of
    // whatever type.
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text::is_blank(text)) return std::nullopt;
    return text::trimmed(text);
}

// The pointer leads into the object and lasts no longer than it does. A member that is present but
// null gives a non-null pointer, so callers test for that themselves.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Result<HermesReply> read_strict(const json::Value& value) {
    using R = HermesReply;
    return json::read_record<R>(value, "HermesReply",
                                {
                                    json::field("kind", &R::kind),
                                    json::field("turn_id", &R::turn_id),
                                    json::field("text", &R::text),
                                    json::field("detail", &R::detail),
                                    json::field("code", &R::code),
                                    json::field("message", &R::message),
                                    json::field("usage", &R::usage),
                                });
}

// A strict reading is kept when it carries words, or when its kind does not
// promise any: only a "final" reply without words is worth a second look.
bool strict_reading_is_enough(const HermesReply& reply) {
    const std::optional<std::string>* first = nullptr;
    // The first field that is present decides, even when it is blank.
    // {"kind":"final","text":"","message":"hi"} stops at the empty text and is not enough; the
    // lenient reading then finds "hi" under "message".
    for (const auto* candidate : {&reply.text, &reply.message, &reply.detail}) {
        if (candidate->has_value()) {
            first = candidate;
            break;
        }
    }
    if (first && !text::is_blank(**first)) return true;
    return reply.kind != "final";
}

std::optional<HermesReply> read_lenient(const json::Value& object) {
    if (!object.is_object()) return std::nullopt;
    HermesReply reply;
    const json::Value* kind = member(object, "kind");
    // A kind that is missing or not a string counts as "final".
    reply.kind = kind && kind->is_string() ? kind->get<std::string>() : "final";
    const json::Value* payload = member(object, "payload");
    reply.text = text_from_value(object);
    if (!reply.text && payload) reply.text = text_from_value(*payload);
    // A final reply without words is left to the next shape; other kinds are kept without them.
    if (reply.kind == "final" && !reply.text) return std::nullopt;

    // A null value stands in for a missing payload, so the lookups below need no extra test.
    static const json::Value no_payload;
    const json::Value& inner = payload ? *payload : no_payload;
    // The object goes before its payload, and "turn_id" before "turnId". With {"turn_id":"
    // ","payload":{"turnId":"t7"}} the first three lookups give nothing and the fourth gives "t7".
    for (auto [source, key] : std::array<std::pair<const json::Value*, std::string_view>, 4>{
             {{&object, "turn_id"}, {&object, "turnId"}, {&inner, "turn_id"}, {&inner, "turnId"}}}) {
        if ((reply.turn_id = non_blank_member(*source, key))) break;
    }
    reply.detail = non_blank_member(object, "detail");
    if (!reply.detail) reply.detail = non_blank_member(inner, "detail");
    reply.code = non_blank_member(object, "code");
    reply.message = non_blank_member(object, "message");
    if (const json::Value* usage = member(object, "usage"); usage && !usage->is_null()) reply.usage = *usage;
    return reply;
}

Result<HermesReply> read_http_callback(const json::Value& value) {
    ORVANE_TRY(reader, json::RecordReader::open(value, "HermesHttpCallback", {"message", "content", "payload"}));
    ORVANE_TRY(message, reader.optional_text("message"));
    ORVANE_TRY(content, reader.optional_text("content"));
    HermesReply reply;
    reply.kind = "final";
    if (const json::Value* payload = reader.find("payload"); payload && payload->is_object()) {
        auto it = payload->find("turn_id");
        if (it != payload->end() && it->is_string()) reply.turn_id = it->get<std::string>();
    }
    // Content wins over message when both are present. For an object, the lenient reading has by
    // now found no words under either name, so the text set here is blank or absent.
    reply.text = content ? std::move(content) : std::move(message);
    return reply;
}

std::string parser_error_text(const json::Value::exception& error) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.N] ".
    std::string_view text = error.what();
    // "[json.exception.parse_error.101] parse error" becomes "parse error"; a text without that
    // prefix stays whole.
    if (auto end = text.find("] "); !text.empty() && text.front() == '[' && end != std::string_view::npos)
        text.remove_prefix(end + 2);
    return std::string(text);
}

}  // namespace

json::Json to_json(const HermesReply& reply) {
    return json::Json{
        {"kind", reply.kind},
        {"turn_id", json::or_null(reply.turn_id)},
        {"text", json::or_null(reply.text)},
        {"detail", json::or_null(reply.detail)},
        {"code", json::or_null(reply.code)},
        {"message", json::or_null(reply.message)},
        {"usage", json::or_null(reply.usage)},
    };
}

std::optional<std::string> text_from_value(const json::Value& value) {
    for (std::string_view key : {"text", "content", "message", "response", "reply", "answer"}) {
        // Blank values do not end the search: {"text":" ","reply":"yes "} gives "yes".
        if (auto found = non_blank_member(value, key)) return found;
    }
    return std::nullopt;
}

Result<HermesReply> parse_hermes_reply(std::string_view body) {
    json::Value value;
    try {
        // The callback checks the depth while parsing, so deep nesting stops the parser early and
        // ends in the second handler.
        value = json::Value::parse(body, json::guard_nesting_depth);
    } catch (const json::Value::exception& error) {
        // Not only syntax: a number beyond a double's range (1e400) is the
        // parser's out-of-range error.
        return fail(parser_error_text(error));
    } catch (const json::NestedTooDeep&) {
        return fail("recursion limit exceeded");
    }
    // A strict failure is dropped on purpose: it only means that another shape has to be tried.
    if (auto strict = read_strict(value); strict.ok() && strict_reading_is_enough(strict.value()))
        return std::move(strict).value();
    if (auto lenient = read_lenient(value)) return std::move(*lenient);
    return read_http_callback(value);
}

}  // namespace orvane::hermes::callback
