#pragma once
// Strict reading of JSON text from files: RFC 8259 without extensions, no
// byte-order mark, nothing but white space after the value, and every
// message ending with the line and column of the fault.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::secrets::json_text {

// " at line L column C" for the byte offset (bytes consumed so far) in text.
std::string position_suffix(std::string_view text, std::size_t offset);

// The reader's own words of a parse failure, without the library's prefix.
std::string describe(const nlohmann::detail::exception& error);

// Refuses a leading byte-order mark, which the parser would otherwise skip.
Status refuse_byte_order_mark(std::string_view text);

// Parses one JSON value of any shape, nested at most json::max_nesting_depth levels.
Result<json::Value> parse(std::string_view text);

// An iterator over text that records how far the parser has read, so a
// reader driven by parser events can say where it stands.
class TrackedInput {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedInput() = default;
    TrackedInput(const char* at, std::size_t* consumed, const char* start)
        : at_(at), consumed_(consumed), start_(start) {}
    reference operator*() const { return *at_; }
    TrackedInput& operator++() {
        ++at_;
        if (consumed_) *consumed_ = static_cast<std::size_t>(at_ - start_);
        return *this;
    }
    TrackedInput operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedInput& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    std::size_t* consumed_ = nullptr;
    const char* start_ = nullptr;
};

}  // namespace orvane::secrets::json_text
