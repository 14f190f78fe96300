/*
 * Checks how voice listing and the lookup of one voice build their requests and turn answers into
 * results or error texts. The query builder and the request reader are called directly. The
 * network calls run against a local TestServer, which plays a scripted answer and records what
 * reached it. Those tests script the route, wait for the call with run_async, and then look at the
 * result or the recorded requests. Successful results are mostly compared as dumped JSON, so field
 * order and explicit nulls count as part of the contract.
 */
#include <gtest/gtest.h>

#include "tests/kit/test_server.hpp"
#include "tests/support/run_async.hpp"
#include "tts/elevenlabs.hpp"

namespace orvane::tts::elevenlabs {
namespace {

using testing::run_async;
using testkit::Response;
using testkit::TestServer;

// The first voice has every field the summary carries, with a null description. The second has
// just an id and a name, so its other fields must come out as null. The spaces in " b2 " must
// survive, while `labels` and `next_page_token` must not show up in the result.
constexpr const char* two_voices = R"({"voices":[
  {"voice_id":"a1","name":"Ava","category":"premade","description":null,"preview_url":"https://x/a.mp3","labels":{}},
  {"voice_id":" b2 ","name":"Bo"}],"total_count":2,"has_more":false,"next_page_token":"t"})";

TEST(VoiceList, QueryOrderPageSizeClampingAndSearch) {
    struct Case {
        std::optional<std::uint8_t> page_size;
        std::optional<std::string> search;
        const char* query;
    };
    // An unset size gives 50, 0 is raised to 1, and 101 and 255 are lowered to 100. A search of
    // two spaces is trimmed to nothing and leaves no `search` parameter at all. In "a&b=c" the
    // separators must be escaped to %26 and %3D, or the text would start a parameter of its own.
    const Case cases[] = {
        {{}, {}, "page_size=50&include_total_count=true&sort=name&sort_direction=asc"},
        {0, {}, "page_size=1&include_total_count=true&sort=name&sort_direction=asc"},
        {100, "  ", "page_size=100&include_total_count=true&sort=name&sort_direction=asc"},
        {101, {}, "page_size=100&include_total_count=true&sort=name&sort_direction=asc"},
        {255, " deep voice ", "page_size=100&include_total_count=true&sort=name&sort_direction=asc&search=deep+voice"},
        {{}, "a&b=c", "page_size=50&include_total_count=true&sort=name&sort_direction=asc&search=a%26b%3Dc"},
    };
    // The request takes the key, then the search, then the page size, which is not the order of
    // the fields in Case.
    for (const auto& c : cases) EXPECT_EQ(voice_list_query({"k", c.search, c.page_size}), c.query);
}

TEST(VoiceList, PageSizeOutOfRangeIsAnArgumentError) {
    // The reader refuses what a std::uint8_t cannot hold instead of letting it wrap: 256 would
    // become 0 and then be clamped to 1. Sizes from 101 to 255 do fit, and the query builder is
    // what lowers them.
    for (const char* bad : {R"({"apiKey":"k","pageSize":256})", R"({"apiKey":"k","pageSize":-1})",
                            R"({"apiKey":"k","pageSize":2.5})", R"({"apiKey":"k","pageSize":"5"})"}) {
        EXPECT_FALSE(read_voice_list_request(json::Value::parse(bad)).ok()) << bad;
    }
    // An explicit null counts as an absent page size, not as a value of the wrong type.
    EXPECT_TRUE(read_voice_list_request(json::Value::parse(R"({"apiKey":"k","pageSize":null})")).ok());
}

TEST(VoiceList, ReturnsSummariesInOrderWithNullsForMissingFields) {
    TestServer server;
    server.respond("GET", "/v2/voices", Response::json(200, two_voices));
    // The key and the search both have outer spaces but are treated differently: the search is
    // trimmed, the key goes into the header exactly as given.
    auto list = run_async(list_elevenlabs_voices(server.base_url(), {" key ", " calm voice&co ", {}}));
    ASSERT_TRUE(list.ok()) << list.error();
    // Fields the service left out are written as null rather than dropped, so a reader of this
    // JSON finds the same five keys in both voices.
    EXPECT_EQ(json::dump(to_json(*list)),
              R"({"voices":[{"voiceId":"a1","name":"Ava","category":"premade","description":null,)"
              R"("previewUrl":"https://x/a.mp3"},{"voiceId":" b2 ","name":"Bo","category":null,"description":null,)"
              R"("previewUrl":null}],"totalCount":2,"hasMore":false})");
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("xi-api-key").value(), " key ");
    // The form encoding survives the URL parsing untouched.
    EXPECT_EQ(r.query(), "page_size=50&include_total_count=true&sort=name&sort_direction=asc&search=calm+voice%26co");
    EXPECT_TRUE(r.body.empty());
}

TEST(VoiceList, AnswerShapesAndFailures) {
    // One table holds good and bad answers: `outcome` is compared with the dumped JSON if the call
    // succeeded and with the error text if it failed.
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string outcome;  // the JSON result or the error
    };
    const std::string shape =
        "failed to parse ElevenLabs voices JSON: ElevenLabs answered with JSON of an unexpected shape: ";
    // A shape error names the path of the faulty value with indexes from 0, so a bad name in the
    // second voice is `voices[1].name`. Missing, null and wrongly typed fields each have their own
    // wording. For a status error the body is quoted up to 500 characters: of 700 x's, 500 remain.
    // An empty body is replaced by a phrase, so the message does not end at the colon.
    const Case cases[] = {
        {200, R"({"voices":[]})", R"({"voices":[],"totalCount":null,"hasMore":null})"},
        {200, R"({"voices":[{"voice_id":"a"}]})", shape + "the field `voices[0].name` is missing"},
        {200, R"({"voices":[{"voice_id":"a","name":"A"},{"voice_id":"b","name":3}]})",
         shape + "`voices[1].name` is a number where a text was expected"},
        {200, R"({"voices":[{"voice_id":null,"name":"A"}]})",
         shape + "`voices[0].voice_id` is null where a text was expected"},
        {200, R"({"total_count":1})", shape + "the field `voices` is missing"},
        {200, R"({"voices":42})", shape + "`voices` is a number where a list was expected"},
        {200, R"({"voices":{"a":1}})", shape + "`voices` is an object where a list was expected"},
        {200, R"({"voices":[7]})", shape + "`voices[0]` is a number where an object was expected"},
        {200, R"({"voices":[],"total_count":-1})",
         shape + "`total_count` is -1 where a whole number of 0 or more was expected"},
        {200, R"({"voices":[],"has_more":"yes"})", shape + "`has_more` is a text where true or false was expected"},
        {200, R"({"voices":[{"voice_id":"a","name":"A","category":false}]})",
         shape + "`voices[0].category` is `false` where a text was expected"},
        {200, R"("voices")", shape + "the answer is a text where an object was expected"},
        {200, R"([[]])", shape + "the answer is a list where an object was expected"},
        {401, R"({"detail":{"message":"invalid key"}})",
         R"(ElevenLabs voices returned HTTP 401: {"detail":{"message":"invalid key"}})"},
        {500, std::string(700, 'x'), "ElevenLabs voices returned HTTP 500: " + std::string(500, 'x')},
        {500, "", "ElevenLabs voices returned HTTP 500: the answer was empty"},
    };
    for (const auto& c : cases) {
        // Each case gets a server of its own, so no scripted answer can carry over from the case
        // before.
        TestServer server;
        server.respond("GET", "/v2/voices", Response::json(c.status, c.body));
        auto list = run_async(list_elevenlabs_voices(server.base_url(), {"k", {}, {}}));
        EXPECT_EQ(list.ok() ? json::dump(to_json(*list)) : list.error(), c.outcome) << c.body;
    }
    // A complete JSON value followed by more text must still fail as a whole. The rest of the
    // message is the parser's own wording, so the check stops at the prefix.
    auto trailing = [] {
        TestServer server;
        server.respond("GET", "/v2/voices", Response::json(200, R"({"voices":[]} x)"));
        return run_async(list_elevenlabs_voices(server.base_url(), {"k", {}, {}}));
    }();
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a starts-with test.
    EXPECT_EQ(trailing.error().rfind("failed to parse ElevenLabs voices JSON: ", 0), 0u);
}

// A redirect is reported with where it points, and never followed: the key
// would go with it to a host nobody chose.
TEST(VoiceList, ARedirectIsNamedAndNotFollowed) {
    // This server stands at the far end of the redirect. It has an answer ready, so a client that
    // followed would leave a recorded request here, and the empty list at the end shows that none
    // came.
    TestServer elsewhere;
    elsewhere.respond("GET", "/", Response::json(200, R"({"voices":[]})"));
    TestServer server;
    const std::string target = elsewhere.base_url() + "/v2/voices";
    server.respond("GET", "/v2/voices", Response{.status = 307, .headers = {{"Location", target}}});
    auto list = run_async(list_elevenlabs_voices(server.base_url(), {"k", {}, {}}));
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "ElevenLabs voices returned HTTP 307: a redirect to " + target + ", which is not followed");
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(VoiceLookup, TrimsTheIdChecksTheKeyFirstAndReadsOneVoice) {
    TestServer server;
    server.respond("GET", "/v1/voices/", Response::json(200, R"({"voice_id":"v9","name":"Nia","category":"cloned"})"));
    // Both values are blank here, and the key's error is the one returned, which fixes the order
    // of the checks. Whitespace counts as empty for both, and neither call may send a request.
    EXPECT_EQ(run_async(get_elevenlabs_voice(server.base_url(), {" ", " "})).error(),
              "ElevenLabs API key cannot be empty");
    EXPECT_EQ(run_async(get_elevenlabs_voice(server.base_url(), {"k", "\t"})).error(),
              "ElevenLabs voice_id cannot be empty");
    EXPECT_TRUE(server.requests().empty());

    // The id is trimmed before it becomes part of the path, giving /v1/voices/v9. The key passes
    // the blank check but is sent with its leading space.
    auto voice = run_async(get_elevenlabs_voice(server.base_url(), {" k", "  v9 "}));
    ASSERT_TRUE(voice.ok()) << voice.error();
    EXPECT_EQ(json::dump(to_json(*voice)),
              R"({"voiceId":"v9","name":"Nia","category":"cloned","description":null,"previewUrl":null})");
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.target, "/v1/voices/v9");
    EXPECT_EQ(r.header("xi-api-key").value(), " k");
}

TEST(VoiceLookup, StatusAndParseFailuresNameTheVoiceCall) {
    TestServer server;
    // The handler answers by path, so one server covers both failures: a 404 for the id `missing`,
    // and for other ids a 200 whose body is not JSON.
    server.on("GET", "/v1/voices/", [](const testkit::RecordedRequest& r) {
        if (r.path() == "/v1/voices/missing") return Response::json(404, R"({"detail":"not found"})");
        return Response::json(200, "not json");
    });
    EXPECT_EQ(run_async(get_elevenlabs_voice(server.base_url(), {"k", "missing"})).error(),
              R"(ElevenLabs voice returned HTTP 404: {"detail":"not found"})");
    EXPECT_EQ(run_async(get_elevenlabs_voice(server.base_url(), {"k", "x"}))
                  .error()
                  .rfind("failed to parse ElevenLabs voice JSON: ", 0),
              0u);
}

TEST(VoiceLookup, AVoiceOfAnotherShapeIsToldInASentence) {
    struct Case {
        std::string body;
        std::string fault;
    };
    // The voice is the root of this answer, so the paths in the messages have no `voices[n]` in
    // front, unlike those of the list call.
    const Case cases[] = {
        {R"({"name":"Nia"})", "the field `voice_id` is missing"},
        {R"({"voice_id":42,"name":"Nia"})", "`voice_id` is a number where a text was expected"},
        {R"({"voice_id":"v","name":"Nia","preview_url":["u"]})", "`preview_url` is a list where a text was expected"},
        {R"(null)", "the answer is null where an object was expected"},
    };
    for (const auto& c : cases) {
        TestServer server;
        server.respond("GET", "/v1/voices/", Response::json(200, c.body));
        EXPECT_EQ(
            run_async(get_elevenlabs_voice(server.base_url(), {"k", "v"})).error(),
            "failed to parse ElevenLabs voice JSON: ElevenLabs answered with JSON of an unexpected shape: " + c.fault)
            << c.body;
    }
}

}  // namespace
}  // namespace orvane::tts::elevenlabs
