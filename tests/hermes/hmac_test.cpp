/*
 * Checks webhook signing against known digests and checks which altered signatures the verifier
 * refuses. A signature is "sha256=" followed by 64 lower-case hex digits, and most of the refusal
 * cases are cut or edited from one correctly signed text. The error texts are compared as well,
 * because undecodable hex and a wrong digest are reported differently.
 */
#include <gtest/gtest.h>

#include "hermes/hmac.hpp"
#include "lib/encoding.hpp"

namespace orvane::hermes::hmac {
namespace {

// The digest is bare hex; the test adds the prefix where it compares a whole signature.
struct Vector {
    std::string key;
    std::string data;
    const char* digest;
};

TEST(HermesHmac, SignsKnownVectors) {
    const Vector vectors[] = {
        // RFC 4231 test cases 1, 2, 3 and 6 (a key longer than the block).
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(sign_webhook_body(v.key, v.data), std::string("sha256=") + v.digest);
        // The same digest must come out when the data arrives in pieces: "Hi There" is fed as two
        // parts of 4 bytes, and the empty data as two empty updates.
        Mac mac = new_mac(v.key);
        mac.update(v.data.substr(0, v.data.size() / 2));
        mac.update(v.data.substr(v.data.size() / 2));
        EXPECT_EQ(encoding::hex_lower(mac.finish()), v.digest) << "fed in two parts";
    }
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(HermesHmac, VerifiesOnlyExactSignatures) {
    const std::string secret = "reply-secret";
    const std::string body = R"({"kind":"final","text":"hi"})";
    const std::string signed_text = sign_webhook_body(secret, body);
    // Skips the 7 characters of "sha256=", leaving the 64 digits.
    const std::string digits = signed_text.substr(7);
    std::string flipped = body;
    // Flips the lowest bit of the "i" in "kind", turning it into "h", so the body differs by one
    // bit from what was signed.
    flipped[3] ^= 0x01;

    struct Case {
        const char* name;
        std::string secret, body, signature;
        const char* error;  // nullptr: verifies
    };
    // Text that cannot be decoded as hex gives "signature hex is invalid"; text that decodes to
    // the wrong bytes or the wrong length gives "signature mismatch". Dropping one digit leaves
    // 63, an odd count, so it is the first kind. Dropping two leaves 62, which decode to 31 bytes,
    // so it is the second. An empty signature decodes to no bytes and is a mismatch too.
    const Case cases[] = {
        {"as signed", secret, body, signed_text, nullptr},
        {"without prefix", secret, body, digits, nullptr},
        {"upper-case digits", secret, body, "sha256=" + upper(digits), nullptr},
        {"upper-case prefix", secret, body, "SHA256=" + digits, "signature hex is invalid"},
        {"trailing blank", secret, body, signed_text + " ", "signature hex is invalid"},
        {"trailing newline", secret, body, signed_text + "\n", "signature hex is invalid"},
        {"leading blank", secret, body, " " + signed_text, "signature hex is invalid"},
        {"odd length", secret, body, "sha256=" + digits.substr(1), "signature hex is invalid"},
        {"not hex", secret, body, "sha256=zz" + digits.substr(2), "signature hex is invalid"},
        {"empty", secret, body, "", "signature mismatch"},
        {"prefix alone", secret, body, "sha256=", "signature mismatch"},
        {"31 bytes", secret, body, "sha256=" + digits.substr(2), "signature mismatch"},
        {"33 bytes", secret, body, signed_text + "00", "signature mismatch"},
        {"flipped body byte", secret, flipped, signed_text, "signature mismatch"},
        {"other secret", "other", body, signed_text, "signature mismatch"},
        {"secret with blanks", " " + secret + " ", body, signed_text, "signature mismatch"},
        {"last digit changed", secret, body, signed_text.substr(0, 70) + (signed_text[70] == '0' ? "1" : "0"),
         "signature mismatch"},
    };
    // The verdict is asserted to be a failure before its error is read, so a wrongly accepted
    // signature stops the test with the case's name.
    for (const auto& c : cases) {
        const auto verdict = verify_webhook_signature(c.secret, c.body, c.signature);
        if (c.error) {
            ASSERT_FALSE(verdict.ok()) << c.name;
            EXPECT_EQ(verdict.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(verdict.ok()) << c.name << ": " << verdict.error();
        }
    }
}

TEST(HermesHmac, AnySecretSignsInLowerCaseHex) {
    for (const std::string& secret : {std::string(), std::string(200, 'k'), std::string(" padded ")}) {
        const auto signature = sign_webhook_body(secret, "body");
        // 7 characters of prefix plus two digits for each of the 32 digest bytes make 71.
        ASSERT_EQ(signature.size(), 71u);
        EXPECT_EQ(signature.substr(0, 7), "sha256=");
        EXPECT_EQ(signature.find_first_not_of("0123456789abcdef", 7), std::string::npos) << signature;
    }
    // Blanks around a secret are part of the key here; a caller that wants them gone has to trim
    // first.
    EXPECT_NE(sign_webhook_body(" padded ", "body"), sign_webhook_body("padded", "body"));
}

}  // namespace
}  // namespace orvane::hermes::hmac
