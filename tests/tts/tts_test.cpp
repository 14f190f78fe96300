/*
 * Checks the ElevenLabs and Cartesia speech calls against a local HTTP server, from the exact
 * bytes of the request to the JSON or error text handed back. A test scripts the server's answer,
 * runs the call's coroutine to its end with run_async, then inspects the result and often the
 * recorded requests. Synthesis calls turn a failed status into an error, while the provider test
 * calls report the status and size they received. Blank fields are refused by both kinds before
 * anything is sent.
 */
#include <gtest/gtest.h>

#include "tests/kit/test_server.hpp"
#include "tests/support/run_async.hpp"
#include "tts/cartesia.hpp"
#include "tts/elevenlabs.hpp"

namespace orvane::tts {
namespace {

using testing::run_async;
using testkit::Response;
using testkit::TestServer;

// The blanks around the key and the text, and the one inside the voice id, are deliberate: the
// tests below check that the first two are sent untrimmed and that the last is percent-encoded.
// The unset model and format bring in the defaults.
elevenlabs::ElevenLabsTtsRequest eleven_request() {
    return {.api_key = " key ", .voice_id = "voice 1", .text = " Hello ", .model_id = {}, .output_format = {}};
}

cartesia::CartesiaTtsRequest cartesia_request() {
    return {.api_key = "ck", .voice_id = "v1", .text = "Hi", .model_id = {}, .output_format = {}, .url = {}};
}

// The ternary keeps error() from being called on a successful result, since the message is built
// from the same object that is being checked.
json::Value parse(const Result<json::RawJson>& result) {
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return json::Value::parse(result.value().text);
}

TEST(ElevenLabsTts, SendsTheExactRequestAndReturnsTheAudio) {
    TestServer server;
    // The explicit length of 3 is needed because the body starts with a NUL, where a plain C
    // string would end. The bytes come back as the JSON numbers 0, 1 and 255.
    server.respond("POST", "/v1/text-to-speech/", Response::bytes(200, "audio/mpeg", std::string("\x00\x01\xFF", 3)));
    auto result = run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), eleven_request()));
    EXPECT_EQ(result.value().text, R"({"contentType":"audio/mpeg","bytes":[0,1,255]})");

    const auto requests = server.requests();
    // Fatal, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    // The voice id keeps its blank; the URL parser percent-encodes it.
    EXPECT_EQ(r.target, "/v1/text-to-speech/voice%201?output_format=mp3_44100_128");
    EXPECT_EQ(r.body, R"({"text":" Hello ","model_id":"eleven_flash_v2_5"})");
    ASSERT_GE(r.headers.size(), 3u);
    EXPECT_EQ(r.header("xi-api-key").value(), " key ");
    EXPECT_EQ(r.header("Content-Type").value(), "application/json");
    // Order matters here as well as presence: the names are gathered in the order received, and
    // the key header must come before the content type.
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.name);
    auto key_at = std::find(names.begin(), names.end(), "xi-api-key");
    auto type_at = std::find(names.begin(), names.end(), "Content-Type");
    EXPECT_LT(key_at, type_at);
}

// An empty model is a value of its own, not a request for the default: it goes out as "", where an
// unset one becomes eleven_flash_v2_5. An empty 200 body is likewise accepted and gives an empty
// byte array.
TEST(ElevenLabsTts, EmptyModelAndFormatAreSentAsGiven) {
    TestServer server;
    server.respond("POST", "/", Response::bytes(200, "audio/mpeg", ""));
    auto request = eleven_request();
    request.model_id = "";
    request.output_format = "pcm_16000";
    auto result = run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), request));
    EXPECT_EQ(result.value().text, R"({"contentType":"audio/mpeg","bytes":[]})");
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.query(), "output_format=pcm_16000");
    EXPECT_EQ(r.body, R"({"text":" Hello ","model_id":""})");
}

TEST(ElevenLabsTts, BlankFieldsAreRefusedInOrderWithNothingSent) {
    TestServer server;
    struct Case {
        elevenlabs::ElevenLabsTtsRequest request;
        const char* error;
    };
    // The first row is blank in every field and still reports the key, which fixes the order of
    // the checks. The third text is U+3000, the ideographic space in UTF-8, so blankness is not
    // limited to ASCII.
    const Case cases[] = {
        {{" ", " ", " ", {}, {}}, "ElevenLabs API key cannot be empty"},
        {{"k", "\t", "x", {}, {}}, "ElevenLabs voice_id cannot be empty"},
        {{"k", "v", "\xE3\x80\x80", {}, {}}, "ElevenLabs text cannot be empty"},
    };
    for (const auto& c : cases) {
        auto result = run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), c.request));
        EXPECT_EQ(result.error(), c.error);
        auto test = run_async(elevenlabs::test_elevenlabs_tts(server.base_url(), c.request));
        EXPECT_EQ(test.error(), c.error);
    }
    // Checked once at the end, so it covers both the synthesis and the provider test of each row.
    EXPECT_TRUE(server.requests().empty());
}

TEST(ElevenLabsTts, StatusesOutsideTwoHundredsFailSynthesisButNotTheTest) {
    TestServer server;
    const std::string long_body(600, 'e');
    // The voice id becomes part of the URL path, so the voice chosen by a test picks the answer
    // here; an id that matches none of the three gets the 401.
    server.on("POST", "/", [&](const testkit::RecordedRequest& r) {
        if (r.target.find("/299") != std::string::npos) return Response::bytes(299, "audio/mpeg", "ok");
        if (r.target.find("/300") != std::string::npos) return Response::bytes(300, "text/plain", "moved");
        if (r.target.find("/long") != std::string::npos) return Response::bytes(500, "text/plain", long_body);
        return Response::json(401, R"({"detail":{"status":"invalid_api_key"}})");
    });
    auto with_voice = [](std::string voice) {
        auto r = eleven_request();
        r.voice_id = std::move(voice);
        return r;
    };
    // 299 and 300 sit on either side of the upper edge of success: the first is accepted, the
    // second refused with its body as the excerpt.
    EXPECT_TRUE(run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), with_voice("299"))).ok());
    EXPECT_EQ(run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), with_voice("300"))).error(),
              "ElevenLabs TTS failed with status 300: moved");
    EXPECT_EQ(run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), with_voice("x"))).error(),
              R"(ElevenLabs TTS failed with status 401: {"detail":{"status":"invalid_api_key"}})");
    // The 600-byte body is cut to its first 500 characters in the error text.
    EXPECT_EQ(run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), with_voice("long"))).error(),
              "ElevenLabs TTS failed with status 500: " + std::string(500, 'e'));

    // The same 401 that fails synthesis is a successful result for the provider test, which
    // reports the final URL, the status and the length of the 39-byte JSON body.
    auto test = parse(run_async(elevenlabs::test_elevenlabs_tts(server.base_url(), with_voice("x"))));
    EXPECT_EQ(test["url"], server.base_url() + "/v1/text-to-speech/x?output_format=mp3_44100_128");
    EXPECT_EQ(test["status"], 401);
    EXPECT_EQ(test["receivedBytes"], 39);
}

// The excerpt is limited by characters, not bytes. One invalid byte and 600 two-byte letters go
// in; the invalid byte becomes U+FFFD and counts as one, leaving room for 499 letters. A cut at
// 500 bytes would leave 499 bytes after the first, an odd number, and split a letter in half.
TEST(ElevenLabsTts, PreviewCountsCharactersAndReplacesInvalidBytes) {
    TestServer server;
    std::string body;
    for (int i = 0; i < 600; ++i) body += "\xC3\xA9";  // é
    // Put in front so that the replaced byte falls within the excerpt.
    body.insert(0, "\xFF");
    server.respond("POST", "/", Response::bytes(503, "text/plain", body));
    auto result = run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), eleven_request()));
    std::string expected = "ElevenLabs TTS failed with status 503: \xEF\xBF\xBD";
    for (int i = 0; i < 499; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(result.error(), expected);
}

TEST(ContentType, TheFirstHeaderWholeWhenVisibleAsciiElseTheDefault) {
    struct Case {
        net::Headers headers;
        const char* expected;
    };
    // A missing header gives the default, but an empty value is kept as it is. A tab is allowed; a
    // byte above ASCII or the DEL character makes the whole value give way to the default. Header
    // names match in either case, and the first of two wins.
    const Case cases[] = {
        {{}, "audio/mpeg"},
        {{{"Content-Type", ""}}, ""},
        {{{"Content-Type", "audio/ogg; codecs=opus"}}, "audio/ogg; codecs=opus"},
        {{{"Content-Type", "audio/x\tmore"}}, "audio/x\tmore"},
        {{{"Content-Type", "audio/\xC3\xA9"}}, "audio/mpeg"},
        {{{"Content-Type", "audio/\x7F"}}, "audio/mpeg"},
        {{{"content-type", "audio/first"}, {"Content-Type", "audio/second"}}, "audio/first"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_content_type(c.headers, "audio/mpeg"), c.expected);
}

TEST(ElevenLabsTts, OddContentTypeFromTheWireFallsBackToTheDefault) {
    TestServer server;
    // The same rule as in the table above, this time with a byte that has travelled through a real
    // response. The body "a" is byte 97.
    server.respond("POST", "/", Response{.status = 200, .headers = {{"Content-Type", "audio/\xFE"}}, .body = "a"});
    auto result = run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), eleven_request()));
    EXPECT_EQ(result.value().text, R"({"contentType":"audio/mpeg","bytes":[97]})");
}

TEST(ElevenLabsTts, AKeyWithALineFeedIsRefusedWithNothingSent) {
    TestServer server;
    auto request = eleven_request();
    // A line feed would end the header line and let the rest pass as a header of its own, so the
    // value has to be refused before the request is built.
    request.api_key = "key\nX-Injected: 1";
    auto result = run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), request));
    EXPECT_EQ(result.error(), "failed to call ElevenLabs TTS: failed to parse header value");
    // Counts connections rather than requests: the refusal comes before the client even connects.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(ElevenLabsTts, NoAnswerAndAnUnreadableBodyHaveTheirOwnTexts) {
    TestServer refused;
    const std::string dead = refused.base_url();
    // Starting a server and destroying it yields a well-formed address on which that server no
    // longer listens.
    auto gone = std::make_unique<TestServer>();
    const std::string closed_base = gone->base_url();
    gone.reset();
    auto result = run_async(elevenlabs::synthesize_elevenlabs_tts(closed_base, eleven_request()));
    // Just the prefix is compared, because the rest of the text depends on how the connection
    // failed.
    EXPECT_EQ(result.error().rfind("failed to call ElevenLabs TTS: ", 0), 0u) << result.error();

    TestServer cut;
    cut.respond("POST", "/",
                Response{.status = 200, .body = std::string(1000, 'a'), .fault = testkit::Fault::close_mid_body});
    auto read = run_async(elevenlabs::synthesize_elevenlabs_tts(cut.base_url(), eleven_request()));
    EXPECT_EQ(read.error().rfind("failed to read ElevenLabs TTS response: ", 0), 0u) << read.error();
}

TEST(CartesiaTts, SendsTheExactRequestToTheDefaultEndpoint) {
    TestServer server;
    // The answer names no content type, so the result shows Cartesia's own default, audio/wav,
    // where ElevenLabs falls back to audio/mpeg.
    server.respond("POST", "/tts/bytes", Response{.status = 200, .body = "RIFF"});
    auto result = parse(run_async(cartesia::synthesize_cartesia_tts(server.base_url(), cartesia_request())));
    EXPECT_EQ(result["contentType"], "audio/wav");
    // The bytes of "RIFF" as numbers.
    EXPECT_EQ(result["bytes"], json::Value::parse("[82,73,70,70]"));

    const auto r = server.requests().at(0);
    EXPECT_EQ(r.target, "/tts/bytes");
    EXPECT_EQ(r.body, R"({"model_id":"sonic-3","transcript":"Hi","voice":{"mode":"id","id":"v1"},)"
                      R"("output_format":{"container":"wav","encoding":"pcm_f32le","sample_rate":44100}})");
    std::vector<std::string> names;
    // Keeps just the three headers whose relative order is under test, so others the client adds
    // do not matter.
    for (const auto& h : r.headers)
        if (h.name == "Cartesia-Version" || h.name == "Authorization" || h.name == "Content-Type")
            names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Cartesia-Version", "Authorization", "Content-Type"}));
    EXPECT_EQ(r.header("Cartesia-Version").value(), "2025-04-16");
    EXPECT_EQ(r.header("Authorization").value(), "Bearer ck");
}

// The base URL points at port 1 while the server is elsewhere, so the recorded request shows that
// a given URL replaces the base entirely, query included. With container mp3 the encoding and
// sample rate still go out unchanged.
TEST(CartesiaTts, AnotherContainerChangesOnlyTheContainerAndAGivenUrlIsUsedWhole) {
    TestServer server;
    server.respond("POST", "/custom", Response::bytes(202, "audio/mpeg", "x"));
    auto request = cartesia_request();
    request.output_format = "mp3";
    request.url = server.base_url() + "/custom?x=1";
    auto test = parse(run_async(cartesia::test_cartesia_tts("http://127.0.0.1:1", request)));
    EXPECT_EQ(test["url"], server.base_url() + "/custom?x=1");
    EXPECT_EQ(test["status"], 202);
    EXPECT_EQ(test["receivedBytes"], 1);
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.target, "/custom?x=1");
    EXPECT_NE(r.body.find(R"("output_format":{"container":"mp3","encoding":"pcm_f32le","sample_rate":44100})"),
              std::string::npos);
}

// A URL that cannot be used comes back as an error with the ordinary call prefix, not as an
// exception; the detail after the prefix is left open.
TEST(CartesiaTts, AnInvalidUrlFailsAsACallFailure) {
    for (const char* url : {"", "not a url"}) {
        auto request = cartesia_request();
        request.url = url;
        auto result = run_async(cartesia::synthesize_cartesia_tts("http://127.0.0.1:1", request));
        EXPECT_EQ(result.error().rfind("failed to call Cartesia TTS: ", 0), 0u) << result.error();
    }
}

TEST(CartesiaTts, BlankFieldsAndFailedStatusUseCartesiaWords) {
    TestServer server;
    server.respond("POST", "/", Response::json(402, R"({"error":"quota"})"));
    // The request is rebuilt before each case, so a single field is blank at a time. The cases are
    // split between synthesis and the provider test, which word the refusal alike.
    auto blank = cartesia_request();
    blank.api_key = " ";
    EXPECT_EQ(run_async(cartesia::synthesize_cartesia_tts(server.base_url(), blank)).error(),
              "Cartesia API key cannot be empty");
    blank = cartesia_request();
    blank.voice_id = "";
    EXPECT_EQ(run_async(cartesia::test_cartesia_tts(server.base_url(), blank)).error(),
              "Cartesia voice_id cannot be empty");
    blank = cartesia_request();
    blank.text = "\n";
    EXPECT_EQ(run_async(cartesia::test_cartesia_tts(server.base_url(), blank)).error(),
              "Cartesia text cannot be empty");
    EXPECT_EQ(run_async(cartesia::synthesize_cartesia_tts(server.base_url(), cartesia_request())).error(),
              R"(Cartesia TTS failed with status 402: {"error":"quota"})");
}

// An error answer with nothing in it, or one that points elsewhere, says so
// in place of an empty excerpt; a redirect is never followed.
TEST(SynthesisStatusTexts, AnEmptyBodyAndARedirectAreSaidInWords) {
    struct Case {
        const char* name;
        Response answer;
        std::string said;  // after "<provider> TTS failed with status N: "
    };
    // A body of nothing but whitespace counts as empty. A redirect is described by its Location
    // even when it carries a page, and says so when the Location is missing. Not every 3xx is
    // treated as a redirect: 300 shows its body like any other failure, and an empty 304 is simply
    // an empty answer.
    const Case cases[] = {
        {"empty 500", Response{.status = 500}, "the answer was empty"},
        {"blank 503", Response{.status = 503, .body = " \r\n"}, "the answer was empty"},
        {"307 with a Location", Response{.status = 307, .headers = {{"Location", "https://elsewhere.example/v1/tts"}}},
         "a redirect to https://elsewhere.example/v1/tts, which is not followed"},
        {"302 with a page and a Location",
         Response{.status = 302, .headers = {{"Location", "/login"}}, .body = "<a href=/login>Found</a>"},
         "a redirect to /login, which is not followed"},
        {"308 without a Location", Response{.status = 308}, "a redirect without a Location, which is not followed"},
        {"300 with a body", Response{.status = 300, .body = "choose"}, "choose"},
        {"304 empty", Response{.status = 304}, "the answer was empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        server.respond("POST", "/", c.answer);
        const std::string status = std::to_string(c.answer.status);
        EXPECT_EQ(run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), eleven_request())).error(),
                  "ElevenLabs TTS failed with status " + status + ": " + c.said);
        auto to_server = cartesia_request();
        // Cartesia is given a whole URL here, so the status texts are checked on that path too.
        to_server.url = server.base_url() + "/tts/bytes";
        EXPECT_EQ(run_async(cartesia::synthesize_cartesia_tts(server.base_url(), to_server)).error(),
                  "Cartesia TTS failed with status " + status + ": " + c.said);
        // One request from each provider makes two. Following the relative "/login" would lead
        // back to this same server, and a retry would raise the count as well.
        EXPECT_EQ(server.requests().size(), 2u) << "nothing followed";
    }
}

}  // namespace
}  // namespace orvane::tts
