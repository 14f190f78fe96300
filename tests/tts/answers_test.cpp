// What a synthesis or voice call does with a peer that never answers, and
// with a 2xx answer that is no audio. (Arguments of a co_await are named
// locals: GCC 12 can destroy temporaries there twice.)
#include <gtest/gtest.h>

#include "tests/kit/stalling_http_peer.hpp"
#include "tests/kit/test_server.hpp"
#include "tests/support/run_async.hpp"
#include "tts/cartesia.hpp"
#include "tts/elevenlabs.hpp"

namespace orvane::tts {
namespace {

using namespace std::chrono_literals;
using testing::run_async;
using testkit::Response;
using testkit::StallingHttpPeer;
using testkit::TestServer;
using Connection = StallingHttpPeer::Connection;

// The first bound is the one the stalled calls run into: the expected errors quote 300 ms both for
// a missing answer and for silence within a body. The 60 s bound is far enough away not to end a
// call first.
constexpr net::CallBounds short_bounds{300ms, 60s};

// The empty braces leave the model and the output format unset, so the call falls back to its own
// defaults.
elevenlabs::ElevenLabsTtsRequest eleven_request() {
    return {.api_key = "key", .voice_id = "v1", .text = "Hello", .model_id = {}, .output_format = {}};
}

cartesia::CartesiaTtsRequest cartesia_request() {
    return {.api_key = "ck", .voice_id = "v1", .text = "Hi", .model_id = {}, .output_format = {}, .url = {}};
}

// Status 200 alone does not make an answer audio. A declared HTML, JSON or text type is refused,
// and without a type the body's first bytes are judged instead. Refusals reuse the wording of a
// failed status, followed by what came back.
TEST(SynthesisAnswers, AnAnswerThatIsNoAudioIsRefusedInTheProvidersWords) {
    struct Case {
        const char* name;
        net::Headers headers;
        std::string body;
        std::string outcome;  // the content type handed on, or the error
    };
    const std::string html = "<!DOCTYPE html><html><head><title>Sign in</title></head></html>";
    // The untyped rows pin down the sniffing. Leading blanks are skipped before an HTML page or
    // JSON is recognised, yet the JSON excerpt keeps its blank, hence the two spaces after "not
    // audio:". A lone brace followed by bytes that are not JSON still passes as audio, and audio
    // without a type is labelled audio/mpeg.
    const Case cases[] = {
        {"an HTML page",
         {{"Content-Type", "text/html; charset=utf-8"}},
         html,
         "ElevenLabs TTS failed with status 200: ElevenLabs answered with an HTML page, not audio"},
        {"an HTML page without a type",
         {},
         "\n  " + html,
         "ElevenLabs TTS failed with status 200: ElevenLabs answered with an HTML page, not audio"},
        {"JSON",
         {{"Content-Type", "application/json"}},
         R"({"detail":"quota"})",
         R"(ElevenLabs TTS failed with status 200: ElevenLabs answered with JSON, not audio: {"detail":"quota"})"},
        {"JSON without a type",
         {},
         R"( {"error":"busy"})",
         R"(ElevenLabs TTS failed with status 200: ElevenLabs answered with JSON, not audio:  {"error":"busy"})"},
        {"problem JSON",
         {{"Content-Type", "application/problem+json"}},
         "{}",
         "ElevenLabs TTS failed with status 200: ElevenLabs answered with JSON, not audio: {}"},
        {"plain text",
         {{"Content-Type", "text/plain"}},
         "Service Unavailable",
         "ElevenLabs TTS failed with status 200: ElevenLabs answered with text, not audio: Service Unavailable"},
        {"audio", {{"Content-Type", "audio/mpeg"}}, "ID3\x04", "audio/mpeg"},
        {"bytes of no named kind",
         {{"Content-Type", "application/octet-stream"}},
         "ID3\x04",
         "application/octet-stream"},
        {"audio without a type", {}, "ID3\x04", "audio/mpeg"},
        {"a brace that starts no JSON", {}, "{\xff\xfe", "audio/mpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        // Registered under "/", the answer serves whatever path the provider code builds below it.
        server.respond("POST", "/", Response{.status = 200, .headers = c.headers, .body = c.body});
        auto result = run_async(elevenlabs::synthesize_elevenlabs_tts(server.base_url(), eleven_request()));
        // One outcome string serves both ways: the content type for an accepted answer, the error
        // text for a refused one. A call that goes the wrong way therefore fails the comparison.
        if (result.ok()) EXPECT_EQ(json::Value::parse(result->text)["contentType"].get<std::string>(), c.outcome);
        else EXPECT_EQ(result.error(), c.outcome);
    }
    // The same refusal must hold for Cartesia, with its own name in the text.
    TestServer server;
    server.respond("POST", "/", Response::bytes(200, "text/html", html));
    EXPECT_EQ(run_async(cartesia::synthesize_cartesia_tts(server.base_url(), cartesia_request())).error(),
              "Cartesia TTS failed with status 200: Cartesia answered with an HTML page, not audio");
    // The provider test reports what came back rather than judging it.
    EXPECT_TRUE(run_async(cartesia::test_cartesia_tts(server.base_url(), cartesia_request())).ok());
}

// Runs each call against a peer that stalls at a chosen point and checks which stage the error
// names. A missing answer is a failure to call, while a body that stops after its headers is a
// failure to read.
TEST(SynthesisAnswers, APeerThatNeverAnswersEndsEachCallAtItsBound) {
    struct Case {
        const char* name;
        StallingHttpPeer::Script script;
        // The base URL is taken by value so that it lives in the coroutine's frame; the coroutine
        // does not start until run_async drives it, when a reference to the caller's temporary
        // could be gone.
        std::function<boost::asio::awaitable<std::string>(std::string base)> call;
        std::string error;
    };
    // Takes the request in full view of the client and then sends nothing, so the wait for the
    // answer is what runs out, not the connect.
    auto silent = [](Connection& c) { c.read_request_head(), c.hold(); };
    // Sends complete headers that promise 900 bytes and then none of them. The client has its
    // status by then, so the bound is hit while reading the body.
    auto trickled = [](Connection& c) {
        if (c.read_request_head() &&
            c.send("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 900\r\n\r\n"))
            c.hold();
    };
    // Generic, so that it fits whatever result type a call returns. "answered" matches none of the
    // expected errors, so a call that unexpectedly succeeds fails its row.
    auto error_of = [](auto result) { return result.ok() ? std::string("answered") : result.error(); };
    // The closures in this table must outlive the coroutines they start, since a coroutine lambda
    // reaches its captures through the closure. The table lives to the end of the test, past each
    // run_async.
    const Case cases[] = {
        {"ElevenLabs synthesis, no answer", silent,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             auto request = eleven_request();
             auto result =
                 co_await elevenlabs::synthesize_elevenlabs_tts(std::move(base), std::move(request), short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to call ElevenLabs TTS: ElevenLabs did not answer within 300 ms"},
        {"ElevenLabs synthesis, body stops", trickled,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             auto request = eleven_request();
             auto result =
                 co_await elevenlabs::synthesize_elevenlabs_tts(std::move(base), std::move(request), short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to read ElevenLabs TTS response: ElevenLabs went silent for 300 ms mid-answer"},
        {"Cartesia synthesis, no answer", silent,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             auto request = cartesia_request();
             auto result =
                 co_await cartesia::synthesize_cartesia_tts(std::move(base), std::move(request), short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to call Cartesia TTS: Cartesia did not answer within 300 ms"},
        {"voice list, no answer", silent,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             // The voice calls take the same bounds as synthesis, but their errors name the voices
             // or voice call instead of TTS.
             elevenlabs::ElevenLabsVoiceListRequest request{"k", {}, {}};
             auto result =
                 co_await elevenlabs::list_elevenlabs_voices(std::move(base), std::move(request), short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to call ElevenLabs voices: ElevenLabs did not answer within 300 ms"},
        {"voice lookup, no answer", silent,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             elevenlabs::ElevenLabsVoiceRequest request{"k", "v1"};
             auto result = co_await elevenlabs::get_elevenlabs_voice(std::move(base), std::move(request), short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to call ElevenLabs voice: ElevenLabs did not answer within 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the peer exists. Client and peer share this process, so the number covers
        // the sockets of both ends.
        const int before = testkit::open_descriptor_count();
        auto peer = std::make_unique<StallingHttpPeer>(c.script);
        EXPECT_EQ(run_async(c.call(peer->base_url())), c.error);
        // The peer has to be gone before the second count, or its own descriptors would be taken
        // for a leak. Whatever then remains above the first count was left open by the timed-out
        // call.
        peer.reset();
        EXPECT_EQ(testkit::open_descriptor_count(), before);
    }
}

// A voice list expects JSON, so a page sent with status 200 surfaces as a parse failure, and the
// text names the page rather than a position in the JSON.
TEST(VoiceAnswers, AnHtmlPageWhereJsonBelongsIsToldInWords) {
    TestServer server;
    server.respond("GET", "/", Response::bytes(200, "text/html", "<html><body>Bad gateway</body></html>"));
    EXPECT_EQ(run_async(elevenlabs::list_elevenlabs_voices(server.base_url(), {"k", {}, {}})).error(),
              "failed to parse ElevenLabs voices JSON: ElevenLabs answered with an HTML page, not JSON");
}

}  // namespace
}  // namespace orvane::tts
