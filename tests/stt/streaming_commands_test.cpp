/*
 * Drives the live and captured transcription commands through one dispatcher, with local fakes in
 * place of the three providers' endpoints and a fake audio backend in place of the microphone. The
 * fixture registers the audio and streaming commands together, and its live_turn helper starts
 * listening, feeds samples while a command is in flight, releases push-to-talk and pumps the GLib
 * main context until the answer comes. The tests then compare the exact JSON answer and the
 * transcript events that the shared sink recorded during the turn.
 */
#include <gtest/gtest.h>

#include "audio/fake_backend.hpp"
#include "audio/module.hpp"
#include "lib/runtime.hpp"
#include "stt/streaming_commands.hpp"
#include "tests/lib/test_support.hpp"
#include "tests/stt/live_rig.hpp"
#include "tests/stt/realtime_fakes.hpp"

namespace orvane::stt {
namespace {

using namespace std::chrono_literals;
using stt::testing::FakeAction;
using stt::testing::FakeActions;
using stt::testing::ramp;

// The page's road: microphone and push-to-talk commands, a live command in
// flight while the capture runs, all through one dispatcher.
class StreamingCommands : public ::testing::Test {
protected:
    StreamingCommands() {
        app.states().manage<audio::AudioRuntimeState>(backend);
        // Both command groups go into this one registry before it is moved into the dispatcher;
        // after the move nothing more can be registered through it.
        CommandRegistry registry;
        audio::register_commands(registry);
        // The fakes are members, so they are already constructed when this body runs and their
        // base URLs can be read.
        ProviderEndpoints endpoints{openai.base_url(), elevenlabs.base_url(), deepgram.base_url(),
                                    "http://127.0.0.1:9"};
        // The fakes' answers end every call, so each wait is one a loaded
        // machine's late answer still comes within (ElevenLabs' final wait
        // runs out after its answer: the time its turn takes).
        LiveTimings timings;
        timings.final_wait = 3s;
        timings.connect_timeout = 60s;
        timings.session_start_timeout = 60s;
        register_streaming_commands(registry, endpoints, timings,
                                    {.connect_timeout = 60s, .collect_base = 60s, .per_audio_second = 0ms});
        dispatcher = std::make_unique<Dispatcher>(std::move(registry), app);
    }
    // Stops the runtime before any member is destroyed, so its work does not outlive the
    // dispatcher, the event sink or the fakes.
    ~StreamingCommands() override { runtime.stop(); }

    orvane::testing::Answer call(const std::string& command, const std::string& args = "{}") {
        return orvane::testing::call(*dispatcher, command, args);
    }
    // Needs a stream to deliver into, so callers run start_listening first. A failed ASSERT here
    // returns from push alone; the calling test carries on.
    void push(const std::vector<std::int16_t>& samples) {
        ASSERT_TRUE(backend->last_stream()->deliver(samples, backend->now()));
    }
    // Streams one turn through `command` while `provider_has_audio` watches the fake.
    orvane::testing::Answer live_turn(const std::string& command, const std::string& request,
                                      const std::function<std::size_t()>& messages_seen) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(call("start_listening").ok);
        EXPECT_TRUE(call("push_to_talk", R"({"down":true})").ok);
        // These samples are captured before the command exists, so the turn has to pick up audio
        // from before its own start.
        push(ramp(640));
        std::optional<orvane::testing::Answer> answer;
        dispatcher->dispatch(command, json::Value::parse(R"({"request":)" + request + "}"), [&](CommandResult result) {
            answer = result.ok() ? orvane::testing::Answer{true, result.value().text}
                                 : orvane::testing::Answer{false, result.error()};
        });
        // Waiting for the first provider message before pushing more makes the second batch arrive
        // while the command is in flight, not before it.
        EXPECT_TRUE(stt::testing::eventually([&] { return messages_seen() >= 1; }));
        push(ramp(320, 7));
        EXPECT_TRUE(stt::testing::eventually([&] { return messages_seen() >= 2; }));
        EXPECT_TRUE(call("push_to_talk", R"({"down":false})").ok);
        // Passing FALSE keeps an iteration from blocking, so the deadline is checked again on each
        // pass even when no event is ready.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!answer && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
        return answer.value_or(orvane::testing::Answer{false, "<no answer>"});
    }
    // The prefix "stt" takes in both spellings, "stt.transcript" and "stt-transcript", and leaves
    // out events of other families. Order of emission is kept.
    std::vector<std::string> transcript_events() {
        std::vector<std::string> found;
        for (const auto& [name, payload] : events.events())
            if (name.rfind("stt", 0) == 0) found.push_back(name + " " + payload);
        return found;
    }

    // One partial and then the completed text for the same item, which lets a test see both a
    // non-final and a final event.
    stt::testing::FakeOpenAiRealtime openai{[](std::size_t) {
        return FakeActions{FakeAction::send(stt::testing::openai_delta("i1", "Hi")),
                           FakeAction::send(stt::testing::openai_completed("i1", "Hi there."))};
    }};
    // The script is built by a lambda that is called on the spot, because a member initializer has
    // no room for statements. Its answer is tied to the commit.
    stt::testing::FakeElevenLabsRealtime elevenlabs{[] {
        stt::testing::ElevenLabsScript script;
        script.on_commit = {FakeAction::send(stt::testing::elevenlabs_committed("Bonjour"))};
        return script;
    }()};
    stt::testing::FakeDeepgramListen deepgram{
        {FakeAction::send(stt::testing::deepgram_result("captured turn", 0.75, true)), FakeAction::close(1000, "")}};

    std::shared_ptr<audio::FakeBackend> backend = std::make_shared<audio::FakeBackend>();
    orvane::testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{4};
    // Built from the sink, the main thread and the runtime's io, so it must stay declared after
    // those three members.
    AppHandle app{events, main_thread, runtime.io()};
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(StreamingCommands, OpenAiLiveTurn) {
    // The quote inside the turn id checks that the id is escaped again when it is written into the
    // event payloads.
    auto answer = live_turn("transcribe_live_audio_openai", R"({"apiKey":"sk","turnId":"t\"1"})",
                            [&] { return openai.appends().size(); });
    ASSERT_TRUE(answer.ok) << answer.text;
    // 640 + 320 samples of two bytes each make the 1920 audio bytes.
    EXPECT_EQ(answer.text, R"({"transcript":"Hi there.","model":"gpt-realtime-whisper","audioBytes":1920})");
    // Two transcript updates, each emitted under both names, give four events. The final one
    // replaces the whole text and carries a null delta.
    EXPECT_EQ(transcript_events(),
              (std::vector<std::string>{
                  R"(stt.transcript {"turnId":"t\"1","transcript":"Hi","delta":"Hi","isFinal":false})",
                  R"(stt-transcript {"turnId":"t\"1","transcript":"Hi","delta":"Hi","isFinal":false})",
                  R"(stt.transcript {"turnId":"t\"1","transcript":"Hi there.","delta":null,"isFinal":true})",
                  R"(stt-transcript {"turnId":"t\"1","transcript":"Hi there.","delta":null,"isFinal":true})",
              }));
}

TEST_F(StreamingCommands, ElevenLabsLiveTurn) {
    auto answer = live_turn("transcribe_live_audio_elevenlabs", R"({"apiKey":"xi","languageCode":"fr"})",
                            [&] { return elevenlabs.chunks().size(); });
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"transcript":"Bonjour","languageCode":"fr","audioBytes":1920})");
    // No partial is scripted, so the final text is the sole update and gives two events. The
    // request had no turn id, which shows up as null.
    EXPECT_EQ(transcript_events(),
              (std::vector<std::string>{
                  R"(stt.transcript {"turnId":null,"transcript":"Bonjour","delta":null,"isFinal":true})",
                  R"(stt-transcript {"turnId":null,"transcript":"Bonjour","delta":null,"isFinal":true})",
              }));
}

TEST_F(StreamingCommands, DeepgramCapturedTurnAndArgumentErrors) {
    ASSERT_TRUE(call("start_listening").ok);
    ASSERT_TRUE(call("push_to_talk", R"({"down":true})").ok);
    // The turn is complete before the command is called: 1600 samples, hence the 3200 audio bytes
    // expected below.
    push(ramp(1600));
    ASSERT_TRUE(call("push_to_talk", R"({"down":false})").ok);
    auto answer = call("transcribe_captured_audio", R"({"request":{"apiKey":"dg","languageCode":null}})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"transcript":"captured turn","confidence":0.75,"audioBytes":3200})");
    // The capture is left as it was.
    EXPECT_EQ(json::Value::parse(call("get_captured_audio").text)["samples"].size(), 1600u);

    // Three kinds of bad argument: no request at all, a key of the wrong JSON type, and a key that
    // is present but blank.
    EXPECT_EQ(call("transcribe_captured_audio", "{}").text,
              "command transcribe_captured_audio missing required key request");
    EXPECT_FALSE(call("transcribe_live_audio_openai", R"({"request":{"apiKey":5}})").ok);
    EXPECT_EQ(call("transcribe_live_audio_elevenlabs", R"({"request":{"apiKey":" "}})").text,
              "ElevenLabs API key cannot be empty");
}

}  // namespace
}  // namespace orvane::stt
