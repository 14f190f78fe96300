#pragma once
// A record read from a field table: each field is named once, with the member
// it fills, and the table gives both the names RecordReader::open matches and
// the order the fields are read (and so which fault is reported first).
//
//   return json::read_record<Request>(value, "Request", {
//       json::field("secret", &Request::secret),          // required text
//       json::field("locale", &Request::locale),          // optional text
//       json::field("items", &Request::items, read_items),
//       json::field_or_default("center", &Request::center),
//   });
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::json {

template <class T>
struct Field {
    std::string_view name;
    std::function<Status(const RecordReader&, std::string_view, T&)> read;
};

namespace detail {

template <class M>
struct optional_of {
    static constexpr bool value = false;
};
template <class X>
struct optional_of<std::optional<X>> {
    static constexpr bool value = true;
    using type = X;
};

template <class R>
struct result_of;
template <class X>
struct result_of<Result<X>> {
    using type = X;
};

// What a reader yields, which may be narrower than the member it fills (a
// u16 read into an int keeps the u16's range refusal).
template <class Reader>
using read_type = typename result_of<std::invoke_result_t<Reader, const Value&>>::type;

template <class M>
using plain_type = typename std::conditional_t<optional_of<M>::value, optional_of<M>, std::type_identity<M>>::type;

// The reader a member of this type takes unless the table names another.
template <class X>
auto default_reader() {
    if constexpr (std::is_same_v<X, std::string>) return read_text;
    else if constexpr (std::is_same_v<X, bool>) return read_bool;
    else if constexpr (std::is_integral_v<X>) return read_integer<X>;
    else if constexpr (std::is_same_v<X, double>) return read_number;
    else if constexpr (std::is_same_v<X, Value>) return [](const Value& v) -> Result<Value> { return v; };
    else static_assert(!sizeof(X), "name the reader of this field");
}

}  // namespace detail

// An optional member is absent or null for none; any other must be present.
template <class T, class M, class Reader>
Field<T> field(std::string_view name, M T::*member, Reader reader) {
    return {name, [member, reader](const RecordReader& record, std::string_view key, T& into) -> Status {
                using Read = detail::read_type<Reader>;
                if constexpr (detail::optional_of<M>::value) {
                    ORVANE_TRY(value, record.optional<Read>(key, reader));
                    into.*member = std::move(value);
                } else {
                    ORVANE_TRY(value, record.required<Read>(key, reader));
                    into.*member = std::move(value);
                }
                return success();
            }};
}

template <class T, class M>
Field<T> field(std::string_view name, M T::*member) {
    return field(name, member, detail::default_reader<detail::plain_type<M>>());
}

// Absent or null, as for an optional member, leaves the member as the
// record's type initialises it.
template <class T, class M, class Reader>
Field<T> field_or_default(std::string_view name, M T::*member, Reader reader) {
    return {name, [member, reader](const RecordReader& record, std::string_view key, T& into) -> Status {
                ORVANE_TRY(value, record.optional<detail::read_type<Reader>>(key, reader));
                if (value) into.*member = std::move(*value);
                return success();
            }};
}

template <class T, class M>
Field<T> field_or_default(std::string_view name, M T::*member) {
    return field_or_default(name, member, detail::default_reader<M>());
}

// Only absence leaves the default: a null goes to the reader like any value.
template <class T, class M, class Reader>
Field<T> field_or_default_if_absent(std::string_view name, M T::*member, Reader reader) {
    return {name, [member, reader](const RecordReader& record, std::string_view key, T& into) -> Status {
                const Value* found = record.find(key);
                if (!found) return success();
                auto value = reader(*found);
                if (!value.ok()) {
                    ShapeFaultNote::passed(value.error(), std::string(key));
                    return value.failure();
                }
                into.*member = std::move(value).value();
                return success();
            }};
}

// A part that several records share, read into that member of each: the
// part's table names its keys once for all of them.
template <class T, class Part>
std::vector<Field<T>> fields_of_part(Part T::*part, std::vector<Field<Part>> fields) {
    std::vector<Field<T>> lifted;
    lifted.reserve(fields.size());
    for (auto& f : fields) {
        lifted.push_back({f.name, [part, read = std::move(f.read)](const RecordReader& record, std::string_view key,
                                                                   T& into) { return read(record, key, into.*part); }});
    }
    return lifted;
}

template <class T>
Result<T> read_record(const Value& value, std::string_view type_name, const std::vector<Field<T>>& fields) {
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(f.name);
    ORVANE_TRY(reader, RecordReader::open(value, type_name, std::move(names)));
    T record{};
    for (const auto& f : fields) ORVANE_TRY_STATUS(f.read(reader, f.name, record));
    return record;
}

}  // namespace orvane::json
