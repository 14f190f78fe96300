/*
 * Turns JSON text into values and back, and reads typed data out of parsed values, with failures
 * in a strict reader's wording. Both parse functions hand the parser the same depth callback, so
 * over-deep text is refused while it is being parsed. A failing reader also records its fault in
 * the newest ShapeFaultNote on the thread; as the failure travels outward, callers add the field
 * or index they were reading, and words_for makes a sentence of it. The message text links failure
 * and note, so rewording a message on the way out loses the path.
 */
#include "lib/json.hpp"

#include <algorithm>
#include <array>
#include <sstream>

namespace orvane::json {

// An indent of -1 keeps the output on one line. The library's default error handler would throw on
// invalid UTF-8; replace writes U+FFFD instead.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string quote(std::string_view text) {
    return Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

void append_byte_array(std::string& out, std::string_view bytes) {
    // Built once, on first use, so that each byte costs a lookup instead of a number conversion.
    static const auto table = [] {
        std::array<std::string, 256> t;
        for (int i = 0; i < 256; ++i) t[i] = std::to_string(i);
        return t;
    }();
    // An upper bound of three digits and a comma per byte, plus the brackets: the bytes 255 and 7
    // reserve 10 characters and "[255,7]" uses 7.
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        // Where char is signed, a byte from 0x80 up would be negative without the cast and index
        // outside the table.
        out.append(table[static_cast<unsigned char>(bytes[i])]);
    }
    out.push_back(']');
}

bool guard_nesting_depth(int depth, Value::parse_event_t event, const Value&) {
    const bool opens = event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start;
    // The parser passes 0 for the outermost bracket, so 128 nested brackets arrive with depths 0
    // to 127 and pass, and the 129th throws.
    if (opens && depth >= max_nesting_depth) throw NestedTooDeep{};
    // True keeps the element; false would make the parser drop it from the result.
    return true;
}

Result<Value> parse_text(std::string_view text) {
    try {
        return Value::parse(text, guard_nesting_depth);
    } catch (const Value::exception& e) {
        return fail(e.what());
    } catch (const NestedTooDeep&) {
        return fail(std::string(nested_too_deep_text));
    }
}

std::variant<Value, Unparsed> parse_within_depth(std::string_view text) {
    try {
        // With exceptions off, a syntax error gives a discarded value, but what the callback
        // throws still comes through the parser.
        Value value = Value::parse(text, guard_nesting_depth, false);
        if (value.is_discarded()) return Unparsed::not_json;
        return value;
    } catch (const NestedTooDeep&) {
        return Unparsed::too_deep;
    } catch (const Value::exception&) {
        // A number beyond a double's range is a range error even here.
        return Unparsed::not_json;
    }
}

std::string describe_unexpected(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        // Parsed text gives an unsigned number for 5 and a signed one for -5; both read as
        // integers here.
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Value::value_t::number_float: {
            // The stream's default of six significant digits applies, so 3.14159265 reads
            // `3.14159`.
            std::ostringstream out;
            out << value.get<double>();
            return "floating point `" + out.str() + "`";
        }
        case Value::value_t::string: return "string " + dump(value);
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

namespace {

// The newest live note of this thread, or null when there is none. Being thread-local, it needs no
// lock.
thread_local ShapeFaultNote* current_note = nullptr;

// What a value is, as a person would say it.
std::string found_words(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return value.get<bool>() ? "`true`" : "`false`";
        case Value::value_t::number_unsigned:
        case Value::value_t::number_integer:
        case Value::value_t::number_float: return "a number";
        case Value::value_t::string: return "a text";
        case Value::value_t::array: return "a list";
        case Value::value_t::object: return "an object";
        default: return "a value";
    }
}

// What a reader expected ("a sequence", "u8", "struct X"), in the same words.
std::string expected_words(std::string_view expected) {
    if (expected == "a string") return "a text";
    if (expected == "a boolean") return "true or false";
    if (expected == "a sequence") return "a list";
    if (expected == "f64") return "a number";
    if (expected.starts_with("struct ")) return "an object";
    if (expected == "u8") return "a whole number from 0 to 255";
    if (expected == "u16") return "a whole number from 0 to 65535";
    if (expected == "u32") return "a whole number from 0 to 4294967295";
    if (expected == "u64") return "a whole number of 0 or more";
    // Signed types such as i32: an "i" followed by digits alone. The length check keeps out a lone
    // "i", in which the search from position 1 would also find nothing wrong.
    if (expected.size() >= 2 && expected.front() == 'i' &&
        expected.find_first_not_of("0123456789", 1) == std::string_view::npos)
        return "a whole number";
    return std::string(expected);
}

}  // namespace

Failure type_error(const Value& value, std::string_view expected) {
    std::string message = "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
    // The message is copied into the note before it is moved into the failure; both must hold the
    // same text, since passed and words_for match on it.
    ShapeFaultNote::noted(ShapeFaultNote::What::wrong_type, message, found_words(value), expected_words(expected));
    return fail(std::move(message));
}

Failure missing_field(std::string_view field) {
    std::string message = "missing field `" + std::string(field) + "`";
    // No expected words are given, because for a missing field words_for uses just the subject, as
    // the last part of the path.
    ShapeFaultNote::noted(ShapeFaultNote::What::missing, message, std::string(field));
    return fail(std::move(message));
}

Failure out_of_range(std::string_view number, std::string_view expected) {
    std::string message = "invalid value: integer `" + std::string(number) + "`, expected " + std::string(expected);
    // Noted as a wrong type, so that 300 read as u8 becomes "is 300 where a whole number from 0 to
    // 255 was expected".
    ShapeFaultNote::noted(ShapeFaultNote::What::wrong_type, message, std::string(number), expected_words(expected));
    return fail(std::move(message));
}

// Notes form a stack through outer_: the newest receives the faults, and its destructor puts the
// previous one back. They must be destroyed in reverse order of creation and on the same thread,
// as local variables are.
ShapeFaultNote::ShapeFaultNote() : outer_(current_note) { current_note = this; }
ShapeFaultNote::~ShapeFaultNote() { current_note = outer_; }

void ShapeFaultNote::noted(What what, std::string message, std::string subject, std::string expected) {
    ShapeFaultNote* note = current_note;
    if (!note) return;
    note->what_ = what;
    note->message_ = std::move(message);
    note->subject_ = std::move(subject);
    note->expected_ = std::move(expected);
    // A new fault replaces the old one, and steps kept from before would end up in its path.
    note->steps_.clear();
}

void ShapeFaultNote::passed(std::string_view message, std::string step) {
    ShapeFaultNote* note = current_note;
    // A failure with other text is not the noted fault, so its steps are left out of the path.
    if (note && note->message_ == message) note->steps_.push_back(std::move(step));
}

std::string ShapeFaultNote::words_for(std::string_view reader_message) const {
    if (message_.empty() || reader_message != message_) return std::string(reader_message);
    std::string path;
    // Steps were added from the inside out and are walked backwards: "id", "[2]", "items" becomes
    // items[2].id, with a dot before a field but not before an index.
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        if (!path.empty() && step->front() != '[') path += '.';
        path += *step;
    }
    if (what_ == What::missing)
        return "the field `" + (path.empty() ? subject_ : path + "." + subject_) + "` is missing";
    const std::string where = path.empty() ? "the answer" : "`" + path + "`";
    return where + " is " + subject_ + " where " + expected_ + " was expected";
}

Result<std::string> read_text(const Value& value) {
    if (!value.is_string()) return type_error(value, "a string");
    return value.get<std::string>();
}

Result<bool> read_bool(const Value& value) {
    if (!value.is_boolean()) return type_error(value, "a boolean");
    return value.get<bool>();
}

Result<double> read_number(const Value& value) {
    // Integers pass too and are converted; beyond 2^53 a double cannot hold each of them exactly.
    if (!value.is_number()) return type_error(value, "f64");
    return value.get<double>();
}

// An array gives its values by position, so its length must equal the number of fields; an
// object's members are looked at later, in find. The reader keeps a pointer to value and views of
// the field names, so both must outlive it.
Result<RecordReader> RecordReader::open(const Value& value, std::string_view type_name,
                                        std::vector<std::string_view> fields) {
    const std::string expected = "struct " + std::string(type_name);
    if (value.is_array()) {
        std::string message;
        if (value.size() < fields.size()) {
            message = "invalid length " + std::to_string(value.size()) + ", expected " + expected + " with " +
                      std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
        } else if (value.size() > fields.size()) {
            message = "invalid length " + std::to_string(value.size()) + ", expected fewer elements in array";
        }
        if (!message.empty()) {
            ShapeFaultNote::noted(ShapeFaultNote::What::wrong_type, message, "a list", "an object");
            return fail(std::move(message));
        }
    } else if (!value.is_object()) {
        return type_error(value, expected);
    }
    return RecordReader(value, std::move(fields));
}

const Value* RecordReader::find(std::string_view field) const {
    if (value_->is_array()) {
        auto it = std::find(fields_.begin(), fields_.end(), field);
        // A field not named in open is never found in an array, even if an object would have
        // yielded it.
        if (it == fields_.end()) return nullptr;
        // The index is in range because open lets an array through only when it has one value per
        // field.
        return &(*value_)[static_cast<std::size_t>(it - fields_.begin())];
    }
    auto it = value_->find(field);
    return it == value_->end() ? nullptr : &*it;
}

}  // namespace orvane::json
