#pragma once
// A record read from a field table: each field is named once, with the member
// it fills, and the table gives both the names RecordReader::open matches and
// the order the fields are read (and so which fault is reported first).
//
//   return json::read_record<Request>(value, "Request", {
//       json::field("secret", &Request::secret),          // required text
//       json::field("locale", &Request::locale),          // optional text
//       json::field("items", &Request::items, read_items),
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

// The reader a member of this type takes unless the table names another.
template <class X>
auto default_reader() {
    if constexpr (std::is_same_v<X, std::string>) return read_text;
    else if constexpr (std::is_same_v<X, bool>) return read_bool;
    else if constexpr (std::is_same_v<X, double>) return read_number;
    else if constexpr (std::is_same_v<X, Value>) return [](const Value& v) -> Result<Value> { return v; };
    else static_assert(!sizeof(X), "name the reader of this field");
}

}  // namespace detail

// An optional member is absent or null for none; any other must be present.
template <class T, class M, class Reader>
Field<T> field(std::string_view name, M T::*member, Reader reader) {
    return {name, [member, reader](const RecordReader& record, std::string_view key, T& into) -> Status {
                if constexpr (detail::optional_of<M>::value) {
                    ORVANE_TRY(value, record.optional<typename detail::optional_of<M>::type>(key, reader));
                    into.*member = std::move(value);
                } else {
                    ORVANE_TRY(value, record.required<M>(key, reader));
                    into.*member = std::move(value);
                }
                return success();
            }};
}

template <class T, class M>
Field<T> field(std::string_view name, M T::*member) {
    if constexpr (detail::optional_of<M>::value)
        return field(name, member, detail::default_reader<typename detail::optional_of<M>::type>());
    else
        return field(name, member, detail::default_reader<M>());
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
