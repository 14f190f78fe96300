/*
 * Checks which texts parse_within_depth accepts and which reason it gives for the others.
 */
#include <gtest/gtest.h>

#include "lib/json.hpp"

namespace orvane::json {
namespace {

// For example, nested(2) gives [[]].
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonParseWithinDepth, RefusesNestingDeeperThanTheLimitAndNeverThrows) {
    struct Case {
        std::string text;
        std::optional<Unparsed> refusal;  // none: parsed
    };
    // An object counts as a level like an array, so inside one only max_nesting_depth - 1 arrays
    // still fit. The number 1e400 is beyond the range of a double and refuses the whole text,
    // while 1e300 fits.
    const Case cases[] = {
        {nested(max_nesting_depth), std::nullopt},
        {nested(max_nesting_depth + 1), Unparsed::too_deep},
        {R"({"a":)" + nested(max_nesting_depth - 1) + "}", std::nullopt},
        {R"({"a":)" + nested(max_nesting_depth) + "}", Unparsed::too_deep},
        {nested(100'000), Unparsed::too_deep},
        {"not json", Unparsed::not_json},
        {"", Unparsed::not_json},
        {R"({"n":1e400})", Unparsed::not_json},
        {R"({"n":1e300,"s":"x"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_within_depth(c.text);
        const std::string name = c.text.substr(0, 40);
        if (c.refusal) {
            // Index 1 of the variant is the refusal and index 0 the parsed value.
            ASSERT_EQ(parsed.index(), 1u) << name;
            EXPECT_EQ(std::get<Unparsed>(parsed), *c.refusal) << name;
        } else {
            ASSERT_EQ(parsed.index(), 0u) << name;
            EXPECT_EQ(dump(std::get<Value>(parsed)), dump(Value::parse(c.text))) << name;
        }
    }
}

}  // namespace
}  // namespace orvane::json
