/*
 * Checks the base64, hex, digest, random and comparison helpers against fixed inputs, including
 * malformed ones.
 */
#include <gtest/gtest.h>

#include "lib/encoding.hpp"

namespace orvane::encoding {
namespace {

TEST(Base64, StandardAndUrlSafeAlphabets) {
    // The 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
    // differ.
    const std::string bytes = "\xFB\xFF\xBF";
    EXPECT_EQ(base64(bytes), "+/+/");
    EXPECT_EQ(base64_url(bytes), "-_-_");
    EXPECT_EQ(base64("a"), "YQ==");
    EXPECT_EQ(base64_url("a"), "YQ");
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64_decode("YQ==").value(), "a");
    // Missing padding is accepted on decoding.
    EXPECT_EQ(base64_decode("YWI").value(), "ab");
    EXPECT_FALSE(base64_decode("!!!!").has_value());
}

TEST(Hex, LowerCaseRoundTrip) {
    // The explicit length is needed because the text starts with a zero byte.
    EXPECT_EQ(hex_lower(std::string("\x00\xAB\x10", 3)), "00ab10");
    EXPECT_EQ(hex_decode("00AB10").value(), std::string("\x00\xAB\x10", 3));
    // Three digits make no whole number of bytes.
    EXPECT_FALSE(hex_decode("abc").has_value());
    EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Digests, KnownVectors) {
    EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmac_sha256("", "").size(), 32u);
}

TEST(RandomBytes, GivesTheCountAskedFor) {
    EXPECT_EQ(random_bytes(32).size(), 32u);
    // Two equal draws of 256 bits are too unlikely to make this check unsteady.
    EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(ConstantTimeEqual, ComparesWholeStrings) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace orvane::encoding
