/*
 * Runs captured audio through a whole turn: read the capture, have a speech service transcribe it,
 * post the transcript to the gateway. Fakes stand in for the services, and their recorded requests
 * show how far a turn got before it failed. The two fixtures cover the Deepgram and ElevenLabs
 * paths by calling the pipeline functions directly. The last test goes through the command
 * dispatcher with audio from a fake sound card. A thread through the tests is order: the capture
 * is checked before any service is called, and the delivery settings after the transcription.
 */
#include <gtest/gtest.h>

#include "audio/fake_backend.hpp"
#include "audio/module.hpp"
#include "hermes/hmac.hpp"
#include "lib/providers.hpp"
#include "lib/runtime.hpp"
#include "tests/hermes/fake_gateway.hpp"
#include "tests/kit/run.hpp"
#include "tests/kit/test_server.hpp"
#include "tests/lib/test_support.hpp"
#include "tests/stt/realtime_fakes.hpp"
#include "turn/module.hpp"
#include "turn/pipeline.hpp"

namespace orvane::turn {
namespace {

using hermes::testing::FakeGateway;
using hermes::testing::FakeGatewayOptions;
using stt::testing::deepgram_result;
using stt::testing::FakeAction;
using stt::testing::FakeDeepgramListen;
using testkit::Response;
using testkit::TestServer;
using namespace std::chrono_literals;

// Two little-endian 16-bit samples, 1 and 32767. The length of 4 must be given because the second
// byte is zero, and a plain C string would end there.
const std::string two_samples = std::string("\x01\x00\xFF\x7F", 4);

// The fake's closing frame ends each transcription, so the collecting window
// is one a loaded machine's late answer never outlasts.
stt::deepgram::DeepgramTimings short_timings() {
    return {.connect_timeout = 60s, .collect_base = 60s, .per_audio_second = 0ms};
}

// Fills in what a delivery needs to reach this gateway. Turns signed with this secret are expected
// to arrive with a valid signature. The locale and the callback URL stay unset for tests to
// choose.
TurnDelivery delivery_to(const FakeGateway& gateway) {
    TurnDelivery delivery;
    delivery.hermes_base_url = gateway.base_url();
    delivery.hermes_secret = "subscription-secret";
    delivery.chat_id = "chat-1";
    delivery.turn_id = "turn-1";
    return delivery;
}

// Counts reads and hands out one capture.
struct Capture {
    // Holds either audio or a failure, so a test can also play a capture that cannot be read.
    Result<std::string> bytes = two_samples;
    int reads = 0;
    // The reader keeps a pointer to this Capture, which must therefore outlive it. It returns a
    // copy of the bytes, so a later turn finds the same audio, and readers made from one Capture
    // add to one count.
    CaptureReader reader() {
        return [this] {
            ++reads;
            return bytes;
        };
    }
};

class DeepgramTurn : public ::testing::Test {
protected:
    Result<CapturedTurnResult> run_turn(CapturedTurnRequest request) {
        // The lambda refers to the locals of run_turn. That works because testkit::run returns the
        // finished result, so the coroutine has ended before `request` goes away.
        return testkit::run([&]() -> boost::asio::awaitable<Result<CapturedTurnResult>> {
            auto reader = capture.reader();
            co_return co_await run_captured_turn(deepgram.base_url(), std::move(request), std::move(reader),
                                                 short_timings());
        });
    }
    CapturedTurnRequest request() {
        CapturedTurnRequest r;
        r.deepgram_api_key = "dg-key";
        r.delivery = delivery_to(gateway);
        return r;
    }
    // Counts the requests the fake service recorded; 0 means the turn ended before it contacted
    // Deepgram.
    int deepgram_sessions() { return static_cast<int>(deepgram.server.requests().size()); }

    // Plays one transcript with confidence 0.75 and then closes with 1000, the normal WebSocket
    // close code.
    FakeDeepgramListen deepgram{
        {FakeAction::send(deepgram_result("hello there", 0.75, true)), FakeAction::close(1000, "")}};
    FakeGateway gateway{FakeGatewayOptions{}};
    Capture capture;
};

TEST_F(DeepgramTurn, TranscribesThenPostsTheTranscriptWithoutHistory) {
    auto r = request();
    // Speech language and turn locale are separate settings. With "de" here and no locale in the
    // delivery, the posted turn must still say "en-US".
    r.language_code = "de";
    r.delivery.callback_url = "http://127.0.0.1:8645/reply";
    auto result = run_turn(std::move(r));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->transcript.transcript, "hello there");
    EXPECT_EQ(result->hermes.status, 202);
    EXPECT_TRUE(result->hermes.accepted);
    EXPECT_EQ(result->hermes.url, gateway.base_url() + "/webhooks/orvane");
    const auto turns = gateway.turns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_TRUE(turns[0].signature_valid);
    const auto body = json::Value::parse(turns[0].body);
    EXPECT_EQ(body["text"], "hello there");
    EXPECT_EQ(body["chat_id"], "chat-1");
    EXPECT_EQ(body["turn_id"], "turn-1");
    EXPECT_EQ(body["meta"]["locale"], "en-US") << "the language code never becomes the locale";
    EXPECT_EQ(body["meta"]["callback_url"], "http://127.0.0.1:8645/reply");
    EXPECT_TRUE(body["meta"]["history"].is_null());
    // The 4 audio bytes are the size of two_samples. The preview is the gateway's JSON answer
    // carried as a string, which is why its quotes are escaped a second time.
    EXPECT_EQ(json::dump(to_json(*result)),
              R"({"transcript":{"transcript":"hello there","confidence":0.75,"audioBytes":4},"hermes":{"url":")" +
                  gateway.base_url() +
                  R"(/webhooks/orvane","status":202,"accepted":true,"responsePreview":"{\"status\":\"accepted\"}"}})");
    // A second read within one turn could return other audio than the part already transcribed, so
    // exactly one is expected.
    EXPECT_EQ(capture.reads, 1);
}

TEST_F(DeepgramTurn, AnEmptyCaptureReachesNoService) {
    // Two ways to have no audio: an empty capture gets the pipeline's own message, while a failure
    // from the reader is passed on word for word. The counts at the end cover both runs.
    capture.bytes = std::string();
    auto result = run_turn(request());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no captured audio is available");
    capture.bytes = fail("audio capture lock poisoned");
    result = run_turn(request());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "audio capture lock poisoned");
    EXPECT_EQ(deepgram_sessions(), 0);
    EXPECT_TRUE(gateway.turns().empty());
}

TEST_F(DeepgramTurn, TheTurnIsCheckedOnlyAfterTheTranscription) {
    auto r = request();
    // A blank secret does not stop the turn early. The transcription runs first, hence one
    // Deepgram session, and the error appears when the turn is about to be posted.
    r.delivery.hermes_secret = " \t";
    auto result = run_turn(std::move(r));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "secret cannot be empty");
    EXPECT_EQ(deepgram_sessions(), 1);
    EXPECT_TRUE(gateway.turns().empty());
}

TEST_F(DeepgramTurn, TwoCallsPostTheSameCaptureTwice) {
    ASSERT_TRUE(run_turn(request()).ok());
    // The second call has its own fake with its own script. The fixture's run_turn is tied to the
    // first fake, so the coroutine is written out here.
    FakeDeepgramListen second({FakeAction::send(deepgram_result("again", 0.5, true)), FakeAction::close(1000, "")});
    auto r = request();
    auto reader = capture.reader();
    auto result = testkit::run([&]() -> boost::asio::awaitable<Result<CapturedTurnResult>> {
        co_return co_await run_captured_turn(second.base_url(), std::move(r), std::move(reader), short_timings());
    });
    ASSERT_TRUE(result.ok()) << result.error();
    // Both calls carry the turn id "turn-1" and both are posted: the pipeline does not filter out
    // repeats, and the first call does not use up the capture.
    EXPECT_EQ(gateway.turns().size(), 2u);
    EXPECT_EQ(capture.reads, 2);
}

class ElevenLabsTurn : public ::testing::Test {
protected:
    Result<ElevenLabsCapturedTurnResult> run_turn(ElevenLabsCapturedTurnRequest request) {
        return testkit::run([&]() -> boost::asio::awaitable<Result<ElevenLabsCapturedTurnResult>> {
            auto reader = capture.reader();
            co_return co_await run_captured_turn_elevenlabs(elevenlabs.base_url(), std::move(request),
                                                            std::move(reader));
        });
    }
    ElevenLabsCapturedTurnRequest request() {
        ElevenLabsCapturedTurnRequest r;
        r.elevenlabs_api_key = "el-key";
        r.delivery = delivery_to(*gateway);
        return r;
    }

    TestServer elevenlabs;
    // Held by pointer so that a test can put in a gateway with other options. Do that before
    // calling request(), which copies the address of the gateway in place at that moment.
    std::unique_ptr<FakeGateway> gateway = std::make_unique<FakeGateway>(FakeGatewayOptions{});
    Capture capture;
};

TEST_F(ElevenLabsTurn, AGatewayThatFailsIsAResultNotAnError) {
    elevenlabs.respond("POST", "/v1/speech-to-text", Response::json(200, R"({"text":"hi","language_code":"en"})"));
    FakeGatewayOptions options;
    // An HTTP error from the gateway still counts as a completed turn. The result is ok, with
    // status 500, `accepted` false and the answer's text as the preview, so callers must look at
    // `accepted` and not just at ok().
    options.turn_status = 500;
    options.turn_answer = "agent crashed";
    gateway = std::make_unique<FakeGateway>(options);
    auto result = run_turn(request());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(json::dump(to_json(*result)),
              R"({"transcript":{"transcript":"hi","languageCode":"en","audioBytes":4},)"
              R"("hermes":{"url":")" +
                  gateway->base_url() +
                  R"(/webhooks/orvane","status":500,"accepted":false,"responsePreview":"agent crashed"}})");
}

TEST_F(ElevenLabsTurn, ABlankKeyGoesToTheProviderWhoseRefusalIsTheError) {
    elevenlabs.respond("POST", "/v1/speech-to-text", Response::json(401, R"({"detail":"invalid key"})"));
    auto r = request();
    // The pipeline does not check this key itself. Both spaces reach the service in the header,
    // and the 401 that comes back becomes the error of the turn.
    r.elevenlabs_api_key = "  ";
    r.elevenlabs_model_id = "scribe_v2";
    auto result = run_turn(std::move(r));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("ElevenLabs STT returned HTTP 401: invalid key")) << result.error();
    const auto requests = elevenlabs.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("xi-api-key"), "  ");
    EXPECT_NE(requests[0].body.find("scribe_v2"), std::string::npos);
    EXPECT_TRUE(gateway->turns().empty()) << "a failed transcription posts nothing";
}

TEST_F(ElevenLabsTurn, ABadBaseUrlIsFoundOnlyAfterTheTranscription) {
    elevenlabs.respond("POST", "/v1/speech-to-text", Response::json(200, R"({"text":"hi"})"));
    auto r = request();
    // The address has no scheme, so it is refused, but not before the audio was transcribed: the
    // speech service has one request by then.
    r.delivery.hermes_base_url = "127.0.0.1:1";
    auto result = run_turn(std::move(r));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "base_url must start with http:// or https://");
    EXPECT_EQ(elevenlabs.requests().size(), 1u);
}

TEST(CapturedTurnRequests, AreReadByKeyWithTheirTypeNames) {
    // An empty key is accepted at this stage, a null locale reads as unset, and the unknown field
    // `extra` is ignored.
    auto read = read_captured_turn_request(json::Value::parse(
        R"({"deepgramApiKey":"","hermesSecret":"s","chatId":"c","turnId":"t","locale":null,"extra":1})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->deepgram_api_key, "");
    EXPECT_FALSE(read->delivery.locale.has_value());
    // The error uses the JSON spelling of the field, not the C++ one. For a value that is no
    // object at all, the message below names the request struct instead.
    auto missing = read_elevenlabs_captured_turn_request(json::Value::parse(R"({"hermesSecret":"s"})"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `elevenlabsApiKey`");
    auto wrong = read_captured_turn_request(json::Value::parse("5"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_NE(wrong.error().find("struct CapturedTurnRequest"), std::string::npos) << wrong.error();
}

// Through the dispatcher, with the capture taken from the scripted sound card.
TEST(CapturedTurnCommand, PostsWhatTheMicrophoneCaptured) {
    orvane::testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{2};
    AppHandle app{events, main_thread, runtime.io()};
    auto backend = std::make_shared<audio::FakeBackend>();
    // The audio state must be registered with the app before the command runs. The test keeps the
    // reference so that it can work the microphone directly.
    auto& state = app.states().manage<audio::AudioRuntimeState>(backend);
    CommandRegistry registry;
    register_commands(registry);
    Dispatcher dispatcher(std::move(registry), app);

    FakeDeepgramListen deepgram(
        {FakeAction::send(deepgram_result("from the mic", 0.9, true)), FakeAction::close(1000, "")});
    FakeGateway gateway{FakeGatewayOptions{}};
    // The request itself carries both service addresses, which is how a call through the
    // dispatcher reaches the fakes.
    const std::string args = R"({"request":{"deepgramApiKey":"k","deepgramListenUrl":")" +
                             websocket_base(deepgram.base_url()) + R"(/v1/listen","hermesBaseUrl":")" +
                             gateway.base_url() +
                             R"(","hermesSecret":"subscription-secret","chatId":"c","turnId":"t"}})";

    // The same arguments fail before anything is captured. No service is contacted on that path,
    // so the Deepgram script is still unplayed for the second call.
    auto empty = orvane::testing::call(dispatcher, "run_captured_turn", args);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.text, "no captured audio is available");

    // The order matters: listening provides the stream, and the samples are delivered while
    // push-to-talk is held. 320 samples of 2 bytes each make the 640 bytes expected below.
    ASSERT_TRUE(audio::start_listening(state, app).ok());
    ASSERT_TRUE(audio::push_to_talk(state, true, std::nullopt).ok());
    ASSERT_TRUE(backend->last_stream()->deliver(std::vector<std::int16_t>(320, 1000), backend->now()));
    ASSERT_TRUE(audio::push_to_talk(state, false, std::nullopt).ok());

    auto answer = orvane::testing::call(dispatcher, "run_captured_turn", args);
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto result = json::Value::parse(answer.text);
    EXPECT_EQ(result["transcript"]["transcript"], "from the mic");
    EXPECT_EQ(result["transcript"]["audioBytes"], 640);
    EXPECT_EQ(result["hermes"]["accepted"], true);
    ASSERT_EQ(gateway.turns().size(), 1u);
    EXPECT_EQ(audio::captured_pcm_le_bytes(state)->size(), 640u) << "the capture is left as it was";
    ASSERT_TRUE(audio::stop_listening(state).ok());
    runtime.stop();
}

}  // namespace
}  // namespace orvane::turn
