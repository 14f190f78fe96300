#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/record.hpp"

namespace orvane::json {
namespace {

struct Part {
    std::string secret;
    std::optional<std::string> locale;
};

struct Sample {
    int width = 0;
    std::optional<std::uint8_t> count;
    bool shown = true;
    std::vector<std::string> tags = {"kept"};
    Part part;
};

Result<std::vector<std::string>> read_tags(const Value& value) { return read_list<std::string>(value, read_text); }

Result<Sample> read_sample(const Value& value) {
    using S = Sample;
    std::vector<Field<S>> fields = {
        field("width", &S::width, read_integer<std::uint16_t>),
        field("count", &S::count),
        field_or_default("shown", &S::shown),
        field_or_default_if_absent("tags", &S::tags, read_tags),
    };
    for (auto& shared : fields_of_part(&S::part, {field("secret", &Part::secret), field("locale", &Part::locale)}))
        fields.push_back(std::move(shared));
    return read_record<S>(value, "Sample", fields);
}

std::string refusal(const char* text) {
    auto read = read_sample(Value::parse(text));
    return read.ok() ? "read" : read.error();
}

TEST(RecordFields, AbsentOrNullKeepsTheDefaultWhereTheTableSaysSo) {
    auto read = read_sample(Value::parse(R"({"width":5,"shown":null,"secret":"s"})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->width, 5);
    EXPECT_FALSE(read->count.has_value());
    EXPECT_TRUE(read->shown);
    EXPECT_EQ(read->tags, std::vector<std::string>{"kept"});

    read = read_sample(Value::parse(R"({"width":5,"shown":false,"tags":[],"secret":"s"})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_FALSE(read->shown);
    EXPECT_TRUE(read->tags.empty());

    EXPECT_EQ(refusal(R"({"width":5,"tags":null,"secret":"s"})"), "invalid type: null, expected a sequence");
    EXPECT_EQ(refusal(R"({"width":5,"shown":"yes","secret":"s"})"), "invalid type: string \"yes\", expected a boolean");
}

TEST(RecordFields, IntegersKeepTheRangeOfTheirReader) {
    EXPECT_EQ(refusal(R"({"width":70000,"secret":"s"})"), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(refusal(R"({"width":1,"count":300,"secret":"s"})"), "invalid value: integer `300`, expected u8");
    auto read = read_sample(Value::parse(R"({"width":65535,"count":255,"secret":"s"})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->width, 65535);
    EXPECT_EQ(read->count, std::uint8_t{255});
}

TEST(RecordFields, APartsKeysFollowTheOwnKeysAndFillThePart) {
    EXPECT_EQ(refusal(R"({"width":1})"), "missing field `secret`");
    EXPECT_EQ(refusal("[1,null,true,[],\"s\"]"), "invalid length 5, expected struct Sample with 6 elements");
    auto read = read_sample(Value::parse(R"([1,null,true,["a"],"s","de"])"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->part.secret, "s");
    EXPECT_EQ(read->part.locale, "de");
    EXPECT_EQ(read->tags, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace orvane::json
