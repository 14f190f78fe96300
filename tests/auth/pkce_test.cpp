/*
 * Checks the parts a login is built from, without a listener or a browser: the random tokens and
 * the challenge made from a verifier, the parser for the browser's callback request, the page sent
 * back, and the rule for usable account service origins. The parser and the page are the two ends
 * of one connection, while the origin rule is applied before a login starts. The functions are
 * called directly, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "auth/callback.hpp"
#include "auth/config.hpp"
#include "auth/pkce.hpp"

namespace orvane::auth {
namespace {

// A known pair pins the hash and its encoding together. The challenge is the verifier's SHA-256 in
// unpadded base64url; plain base64 would show "+" where the expected text has "-".
TEST(Pkce, ChallengeMatchesRfc7636AppendixB) {
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, TokensAreUrlSafeUnpaddedAndOfTheirLength) {
    // The length is the number of bits divided by six, rounded up: 64 bytes are 512 bits and give
    // 86 characters, and one byte gives 2. With padding these would be 88 and 4.
    for (auto [bytes, characters] : {std::pair{24u, 32u}, {64u, 86u}, {1u, 2u}}) {
        const std::string token = random_url_token(bytes);
        EXPECT_EQ(token.size(), characters);
        // The allowed set has no "=", "+" or "/", so this also catches padding and the plain
        // base64 alphabet.
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
    }
    EXPECT_NE(random_url_token(24), random_url_token(24));
}

TEST(CallbackRequest, TakesTheTargetOfTheFirstLine) {
    struct Case {
        const char* request;
        const char* code;  // nullptr: absent
        const char* state;  // nullptr: absent
        const char* error;  // nullptr: parsed
    };
    // The second row shows the decoding: "+" is a space, "%41" is "A", and the first of two codes
    // wins. An invalid byte such as \xff becomes U+FFFD, three bytes in UTF-8. A query on the
    // second line is not part of the target, so that request parses with both values absent;
    // turning it down is left to the login.
    const Case cases[] = {
        {"GET /auth/callback?code=a&state=b HTTP/1.1\r\nHost: x\r\n\r\n", "a", "b", nullptr},
        {"GET /x?code=a+b&code=c&state=%41 HTTP/1.1", "a b", "A", nullptr},
        {"GET  \t/x?state=s  HTTP/1.1\n", nullptr, "s", nullptr},
        {"GET /?code=\xff HTTP/1.1\r\n", "\xef\xbf\xbd", nullptr, nullptr},
        {"GET /x\r\n?code=a&state=b HTTP/1.1", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, "Invalid login callback."},
        {"GET", nullptr, nullptr, "Invalid login callback."},
        {"GET \r\n", nullptr, nullptr, "Invalid login callback."},
        {"GET :99999/x?code=a HTTP/1.1", nullptr, nullptr, "Invalid login callback URL."},
    };
    for (const auto& c : cases) {
        auto parsed = parse_callback_request(c.request);
        // A refused request holds no values, so the row ends after its message.
        if (c.error) {
            ASSERT_FALSE(parsed.ok()) << c.request;
            EXPECT_EQ(parsed.error(), c.error) << c.request;
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << c.request << ": " << parsed.error();
        // A null pointer has to become nullopt here, since a std::string must not be built from
        // one.
        EXPECT_EQ(parsed->code, c.code ? std::optional<std::string>(c.code) : std::nullopt) << c.request;
        EXPECT_EQ(parsed->state, c.state ? std::optional<std::string>(c.state) : std::nullopt) << c.request;
    }
}

TEST(CallbackPage, NamesTheOutcomeAndCarriesNoScript) {
    const std::string success = callback_page_html(true), failure = callback_page_html(false);
    for (const char* part : {"<title>Hey Orvane Login</title>", "#6f7f52", ">OK</span>Hey Orvane", "Login connected",
                             "<h2 class=\"status-title\">You're signed in</h2>",
                             "Return to Hey Orvane to continue setting up your voice-first assistant.",
                             "<p class=\"hint\">You can close this browser tab.</p>"})
        EXPECT_NE(success.find(part), std::string::npos) << part;
    for (const char* part : {"#9b3f36", ">!</span>Hey Orvane", "Login could not be completed", "Try signing in again",
                             "Return to Hey Orvane and start login one more time."})
        EXPECT_NE(failure.find(part), std::string::npos) << part;
    // Neither page may run a script or load anything through src= or url(), so both work from the
    // one response alone.
    for (const std::string& page : {success, failure}) {
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_EQ(page.find("src="), std::string::npos);
        EXPECT_EQ(page.find("url("), std::string::npos);
    }
    const std::string answer = callback_response(false);
    // The length counts the bytes of the body, and the blank line before the body belongs to the
    // headers. Header names, their order and the closing of the connection are pinned as well.
    EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
                          std::to_string(failure.size()) + "\r\nconnection: close\r\n\r\n" + failure);
}

TEST(AccountServiceOrigin, HttpsAnywhereAndPlainHttpOnlyToThisMachine) {
    // clang-format off
    const std::pair<const char*, bool> cases[] = {
        {"https://accounts.example.com", true}, {"http://127.0.0.1:8080", true}, {"http://localhost:9", true},
        {"http://[::1]:9", true},               {"http://127.2.3.4", true},      {"http://10.0.0.1", false},
        {"http://example.com", false},          {"ftp://127.0.0.1", false},      {"", false},
    };
    // clang-format on
    for (auto [origin, usable] : cases) EXPECT_EQ(!origin_problem(origin).has_value(), usable) << origin;
}

}  // namespace
}  // namespace orvane::auth
