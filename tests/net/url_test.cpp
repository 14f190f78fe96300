/*
 * Pins down how Url parses and normalises text, which parts it then exposes, and how queries are
 * encoded and decoded. A table of inputs covers parsing, with failures told by their exact text.
 * The later tests start from a parsed Url, read its parts or change its query in place, and
 * compare the resulting text. The last test calls the form-encoding functions directly, without a
 * Url.
 */
#include <gtest/gtest.h>

#include "net/url.hpp"

namespace orvane::net {
namespace {

struct NormalisationCase {
    const char* input;
    const char* expected;  // normalised text, or the failure
    // Defaults to true so that just the failing rows need to spell it out.
    bool ok = true;
};

TEST(net_url, normalises_as_a_browser_does) {
    const NormalisationCase cases[] = {
        {"  https://API.Example.COM:443/v1/x \n", "https://api.example.com/v1/x"},
        {"\x01\x1f https://h/p\x1f", "https://h/p"},
        {"HTTP://Example.com", "http://example.com/"},
        {"http://example.com:80/a", "http://example.com/a"},
        {"http://127.0.0.1:8644", "http://127.0.0.1:8644/"},
        {"wss://api.deepgram.com:443/v1/listen?model=nova-3", "wss://api.deepgram.com/v1/listen?model=nova-3"},
        {"ws://example.com:80", "ws://example.com/"},
        {"ht\ttp://exa\nmple.com/p\r\na", "http://example.com/pa"},
        {"https://h/v1/text-to-speech/ voice ?output_format=mp3_44100_128",
         "https://h/v1/text-to-speech/%20voice%20?output_format=mp3_44100_128"},
        {"https://h/webhooks/ orvane ", "https://h/webhooks/%20orvane"},
        {"https://h?q=a b", "https://h/?q=a%20b"},
        {"https://h/a/./b/../c", "https://h/a/c"},
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"https://h/%7e%41", "https://h/%7e%41"},
        {"https://h/100%", "https://h/100%25"},
        {"https://[::1]:8080/x", "https://[::1]:8080/x"},
        {"", "relative URL without a base", false},
        {"   ", "relative URL without a base", false},
        {"api.example.com/x", "relative URL without a base", false},
        {"http://", "empty host", false},
        {"http:///path", "http://path/"},
        {"http:host:81", "http://host:81/"},
        {"http://h:99999/", "invalid port number", false},
        {"http://h:12a/", "invalid port number", false},
        {"http://ex ample.com/", "invalid domain character", false},
        // A file URL's host ends at the slash after "//": it may be empty.
        {"file:///home/user/settings.json", "file:///home/user/settings.json"},
        {"file:/home/user", "file:///home/user"},
        {"file:notes.txt", "file:///notes.txt"},
        {"FILE://Server/share/x", "file://server/share/x"},
        {"file:////double/slash", "file:////double/slash"},
        {"file:\\\\srv\\a", "file://srv/a"},
        {"file://[::1]/x", "file://[::1]/x"},
        {"file://h:1/x", "invalid domain character", false},
        {"file://[::1]:864ws://x", "invalid IPv6 address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        // A mismatch ends the whole test here, because the check below reads either the text or
        // the error depending on the outcome. The trace names the input at fault.
        ASSERT_EQ(url.ok(), c.ok) << (url.ok() ? std::string(url->text()) : url.error());
        if (c.ok) EXPECT_EQ(url->text(), c.expected);
        else EXPECT_EQ(url.error(), c.expected);
    }
}

TEST(net_url, exposes_the_parts_a_client_connects_with) {
    auto url = Url::parse("wss://API.example.com:8443/v1/realtime?intent=transcription");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->scheme(), "wss");
    EXPECT_EQ(url->host(), "api.example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->host_and_port(), "api.example.com:8443");
    // The target joins path and query, the form an HTTP request line needs.
    EXPECT_EQ(url->target(), "/v1/realtime?intent=transcription");
    EXPECT_TRUE(url->is_secure());

    auto plain = Url::parse("http://[::1]/health");
    ASSERT_TRUE(plain.ok());
    // The address comes without brackets, as a resolver or socket expects it, while
    // host_and_port() keeps them so that the colons cannot be taken for a port.
    EXPECT_EQ(plain->host_address(), "::1");
    // A port left out of the URL stays absent here; port_or_default() derives 80 from the scheme.
    EXPECT_EQ(plain->port(), std::nullopt);
    EXPECT_EQ(plain->port_or_default(), 80);
    EXPECT_EQ(plain->host_and_port(), "[::1]");
}

TEST(net_url, rewrites_the_query_in_form_encoding) {
    auto url = Url::parse("WSS://API.Deepgram.com/v1/listen?model=nova-3&language=en&punctuate=true");
    ASSERT_TRUE(url.ok());
    // Replacing a parameter means rebuilding the list: "language" is dropped from the middle and
    // added again at the end, so it moves behind "punctuate" in the new query.
    std::vector<QueryPair> kept;
    for (auto& pair : url->query_pairs())
        if (pair.first != "language") kept.push_back(pair);
    kept.emplace_back("language", "fr");
    url->set_query_pairs(kept);
    EXPECT_EQ(url->text(), "wss://api.deepgram.com/v1/listen?model=nova-3&punctuate=true&language=fr");

    // Appending leaves the earlier pairs alone. The space turns into a plus, the slash into %2F,
    // and the é into one escape for each of its two UTF-8 bytes.
    url->append_query_pair("search", "Rachel voice/é");
    EXPECT_EQ(url->query(), "model=nova-3&punctuate=true&language=fr&search=Rachel+voice%2F%C3%A9");

    // An empty list removes the question mark as well, so query() reports no query rather than an
    // empty one.
    url->set_query_pairs({});
    EXPECT_EQ(url->text(), "wss://api.deepgram.com/v1/listen");
    EXPECT_EQ(url->query(), std::nullopt);
}

TEST(net_url, form_encoding_round_trips) {
    EXPECT_EQ(form_urlencode("openid email profile"), "openid+email+profile");
    EXPECT_EQ(form_urlencode("user:email"), "user%3Aemail");
    // Form encoding leaves "*", "-", "." and "_" as they are but escapes "~" and "!".
    EXPECT_EQ(form_urlencode("a*b-c._~!"), "a*b-c._%7E%21");
    EXPECT_EQ(form_urlencode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(form_urlencode_pairs({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");

    // The doubled "&" adds no pair, %41 decodes to "A" while the malformed %zz is kept literally,
    // "d" gets an empty value, and "=v" an empty name.
    const std::vector<QueryPair> expected{{"a", "1"}, {"b", "x y"}, {"c", "A%zz"}, {"d", ""}, {"", "v"}};
    EXPECT_EQ(parse_form_urlencoded("a=1&b=x+y&&c=%41%zz&d&=v"), expected);
}

}  // namespace
}  // namespace orvane::net
