#include "lib/json.hpp"

#include <algorithm>
#include <array>
#include <sstream>

namespace orvane::json {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string quote(std::string_view text) {
    return Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

void append_byte_array(std::string& out, std::string_view bytes) {
    static const auto table = [] {
        std::array<std::string, 256> t;
        for (int i = 0; i < 256; ++i) t[i] = std::to_string(i);
        return t;
    }();
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        out.append(table[static_cast<unsigned char>(bytes[i])]);
    }
    out.push_back(']');
}

bool guard_nesting_depth(int depth, Value::parse_event_t event, const Value&) {
    const bool opens = event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start;
    if (opens && depth >= max_nesting_depth) throw NestedTooDeep{};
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
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Value::value_t::number_float: {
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

Failure type_error(const Value& value, std::string_view expected) {
    return fail("invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected));
}

Failure missing_field(std::string_view field) { return fail("missing field `" + std::string(field) + "`"); }

Result<std::string> read_text(const Value& value) {
    if (!value.is_string()) return type_error(value, "a string");
    return value.get<std::string>();
}

Result<bool> read_bool(const Value& value) {
    if (!value.is_boolean()) return type_error(value, "a boolean");
    return value.get<bool>();
}

Result<double> read_number(const Value& value) {
    if (!value.is_number()) return type_error(value, "f64");
    return value.get<double>();
}

Result<RecordReader> RecordReader::open(const Value& value, std::string_view type_name,
                                        std::vector<std::string_view> fields) {
    const std::string expected = "struct " + std::string(type_name);
    if (value.is_array()) {
        if (value.size() < fields.size()) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected " + expected + " with " +
                        std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
        }
        if (value.size() > fields.size()) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
        }
    } else if (!value.is_object()) {
        return type_error(value, expected);
    }
    return RecordReader(value, std::move(fields));
}

const Value* RecordReader::find(std::string_view field) const {
    if (value_->is_array()) {
        auto it = std::find(fields_.begin(), fields_.end(), field);
        if (it == fields_.end()) return nullptr;
        return &(*value_)[static_cast<std::size_t>(it - fields_.begin())];
    }
    auto it = value_->find(field);
    return it == value_->end() ? nullptr : &*it;
}

}  // namespace orvane::json
