#pragma once
// JSON between page and core. Arguments arrive as parsed values whose object
// members are unique and met in byte order of their keys; results are written
// with their keys in declaration order and never fail on invalid UTF-8.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace orvane::json {

using Value = nlohmann::json;  // parsed input
using Json = nlohmann::ordered_json;  // output records, keys in declaration order

// A JSON value already written as text, so large results (audio bytes) can
// be produced without building a tree.
struct RawJson {
    std::string text;
};

// Writes compactly; invalid UTF-8 in strings is replaced, never an error.
std::string dump(const Json& value);
std::string dump(const Value& value);
inline RawJson raw(const Json& value) { return RawJson{dump(value)}; }
inline RawJson raw_null() { return RawJson{"null"}; }
// A JSON string literal for text that may hold invalid UTF-8.
std::string quote(std::string_view text);

// An optional value as itself, or JSON null when absent.
template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Copying, comparing and writing a value recurse once per level of nesting,
// so text from outside that nests deeper than this is refused before it is
// a value: a line of 100,000 brackets would exhaust a thread's stack.
constexpr int max_nesting_depth = 128;

// What the nesting guard throws, and how its refusal reads.
struct NestedTooDeep {};
constexpr std::string_view nested_too_deep_text = "JSON nested deeper than 128 levels";
// A parser callback that throws NestedTooDeep where an array or object opens
// beyond max_nesting_depth; every reader of outside JSON parses through it.
bool guard_nesting_depth(int depth, Value::parse_event_t event, const Value&);

// Parses a whole text as JSON, nested at most max_nesting_depth levels; the
// failure is the reader's own message, or nested_too_deep_text.
Result<Value> parse_text(std::string_view text);

enum class Unparsed { not_json, too_deep };
// Parses without throwing: the value, or why there is none. Arrays and
// objects may nest max_nesting_depth levels deep.
std::variant<Value, Unparsed> parse_within_depth(std::string_view text);

// Appends bytes as a JSON array of numbers 0..255 ("[1,2,255]") straight
// into text, for audio results that would be slow through a JSON tree.
void append_byte_array(std::string& out, std::string_view bytes);

// Reader messages, in the wording of a strict typed reader:
//   invalid type: integer `5`, expected a string
//   invalid value: integer `300`, expected u8
//   missing field `account`
std::string describe_unexpected(const Value& value);
Failure type_error(const Value& value, std::string_view expected);
Failure missing_field(std::string_view field);
Failure out_of_range(std::string_view number, std::string_view expected);

// The same faults in words a person reads, for JSON that came from outside
// (a provider's answer) rather than from the page: "the field
// `voices[0].name` is missing", "`voices` is a number where a list was
// expected", "the answer is a text where an object was expected". While one
// is alive, the readers on its thread note the fault they report and the
// fields and items it passes on its way out; their messages stay as they are.
class ShapeFaultNote {
public:
    ShapeFaultNote();
    ~ShapeFaultNote();
    ShapeFaultNote(const ShapeFaultNote&) = delete;
    ShapeFaultNote& operator=(const ShapeFaultNote&) = delete;

    // The fault behind a reader's message in words, or the message itself
    // when no reader on this thread noted it.
    std::string words_for(std::string_view reader_message) const;

    enum class What { missing, wrong_type };
    // Called by the readers.
    static void noted(What what, std::string message, std::string subject, std::string expected = {});
    static void passed(std::string_view message, std::string step);

private:
    ShapeFaultNote* outer_;
    What what_ = What::missing;
    std::string message_;  // the reader's own, to tell the noted fault from another
    std::string subject_;  // the missing field, or what was found in words
    std::string expected_;  // what was expected, in words
    std::vector<std::string> steps_;  // innermost first: "name", "[0]", "voices"
};

Result<std::string> read_text(const Value& value);
Result<bool> read_bool(const Value& value);
Result<double> read_number(const Value& value);

template <class Int>
constexpr std::string_view integer_type_name() {
    if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
    else return "i64";
}

template <class Int>
Result<Int> read_integer(const Value& value) {
    static_assert(std::is_integral_v<Int>);
    const auto expected = integer_type_name<Int>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return out_of_range(std::to_string(v), expected);
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
            return out_of_range(std::to_string(v), expected);
        return static_cast<Int>(v);
    }
    return type_error(value, expected);
}

template <class T, class Reader>
Result<std::vector<T>> read_list(const Value& value, Reader&& read_element) {
    if (!value.is_array()) return type_error(value, "a sequence");
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) {
        auto item = read_element(element);
        if (!item.ok()) {
            ShapeFaultNote::passed(item.error(), "[" + std::to_string(items.size()) + "]");
            return item.failure();
        }
        items.push_back(std::move(item).value());
    }
    return items;
}

// Reads a record from an object (members matched by exact name, others
// skipped) or from an array holding the field values in field order.
class RecordReader {
public:
    static Result<RecordReader> open(const Value& value, std::string_view type_name,
                                     std::vector<std::string_view> fields);

    // The field's value, or nullptr when it is absent.
    const Value* find(std::string_view field) const;

    template <class T, class Reader>
    Result<T> required(std::string_view field, Reader&& reader) const {
        const Value* v = find(field);
        if (!v) return missing_field(field);
        Result<T> r = reader(*v);
        if (!r.ok()) ShapeFaultNote::passed(r.error(), std::string(field));
        return r;
    }
    // Absent or null is none.
    template <class T, class Reader>
    Result<std::optional<T>> optional(std::string_view field, Reader&& reader) const {
        const Value* v = find(field);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = reader(*v);
        if (!r.ok()) {
            ShapeFaultNote::passed(r.error(), std::string(field));
            return r.failure();
        }
        return std::optional<T>{std::move(r).value()};
    }

    Result<std::string> text(std::string_view field) const { return required<std::string>(field, read_text); }
    Result<std::optional<std::string>> optional_text(std::string_view field) const {
        return optional<std::string>(field, read_text);
    }
    Result<bool> boolean(std::string_view field) const { return required<bool>(field, read_bool); }
    Result<std::optional<bool>> optional_boolean(std::string_view field) const {
        return optional<bool>(field, read_bool);
    }
    Result<double> number(std::string_view field) const { return required<double>(field, read_number); }
    Result<std::optional<double>> optional_number(std::string_view field) const {
        return optional<double>(field, read_number);
    }
    template <class Int>
    Result<Int> integer(std::string_view field) const {
        return required<Int>(field, read_integer<Int>);
    }
    template <class Int>
    Result<std::optional<Int>> optional_integer(std::string_view field) const {
        return optional<Int>(field, read_integer<Int>);
    }

private:
    RecordReader(const Value& value, std::vector<std::string_view> fields)
        : value_(&value), fields_(std::move(fields)) {}
    const Value* value_;
    std::vector<std::string_view> fields_;
};

}  // namespace orvane::json
