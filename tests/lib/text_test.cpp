#include <gtest/gtest.h>

#include "lib/text.hpp"

namespace orvane::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"  abc\t\n", "abc"},
        {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},          // no-break space, ideographic space
        {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},        // zero-width space is not White_Space
        {"\xE2\x80\xA8 a b \xE2\x80\x89", "a b"},            // line separator, thin space
        {"", ""},
        {" \x85 ", ""},                                      // a lone byte is not NEL: invalid UTF-8 stays
    };
    // clang-format on
    for (const auto& [input, expected] : cases) {
        if (input == " \x85 ") {
            EXPECT_EQ(trimmed(input), "\x85");
            continue;
        }
        EXPECT_EQ(trimmed(input), expected) << input;
    }
    EXPECT_TRUE(is_blank(" \t\xC2\xA0"));
    EXPECT_FALSE(is_blank(" x "));
}

TEST(DecodeUtf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xE2\x82", fffd},                         // truncated three-byte sequence: one subpart
        {"\xE2\x82" "A", fffd + "A"},
        {"\xF0\x80\x80", fffd + fffd + fffd},       // overlong lead: each byte on its own
        {"\xED\xA0\x80", fffd + fffd + fffd},       // surrogate
        {"\xC3\xA9\xC3", "\xC3\xA9" + fffd},
    };
    // clang-format on
    for (const auto& [input, expected] : cases) EXPECT_EQ(decode_utf8_lossy(input), expected);
}

TEST(FirstScalars, CountsScalarValuesNotBytes) {
    EXPECT_EQ(first_scalars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(first_scalars("\xF0\x9F\x98\x80"
                            "ab",
                            1),
              "\xF0\x9F\x98\x80");
    EXPECT_EQ(first_scalars("abc", 10), "abc");
    EXPECT_EQ(count_scalars("h\xC3\xA9"), 2u);
}

TEST(DebugQuote, WritesNoneOrSomeWithEscapes) {
    EXPECT_EQ(debug_quote(std::nullopt), "None");
    EXPECT_EQ(debug_quote(std::string("voice-1")), "Some(\"voice-1\")");
    EXPECT_EQ(debug_quote(std::string("a\"b\\c\nd")), "Some(\"a\\\"b\\\\c\\nd\")");
    EXPECT_EQ(debug_quote(std::string("caf\xC3\xA9")), "Some(\"caf\xC3\xA9\")");
}

}  // namespace
}  // namespace orvane::text
