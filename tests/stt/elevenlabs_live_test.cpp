/*
 * Checks live ElevenLabs transcription, where audio is streamed while it is still being captured.
 * The first tests hand messages straight to the builders, the parsers and the transcript state.
 * The session tests run the whole call against a scripted server: it fetches a token by POST,
 * opens the WebSocket, awaits the session start, sends chunks until capture stops, sends a commit
 * and waits for the closing text. The rig supplies the audio and records the transcript events,
 * while the fake records requests and chunks, so both ends of a call can be compared.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "net/url.hpp"
#include "stt/elevenlabs_live.hpp"
#include "tests/stt/live_rig.hpp"
#include "tests/stt/realtime_fakes.hpp"

namespace orvane::stt::elevenlabs {
namespace {

using namespace std::chrono_literals;
using stt::testing::elevenlabs_committed;
using stt::testing::elevenlabs_partial;
using stt::testing::ElevenLabsScript;
using stt::testing::FakeAction;
using stt::testing::FakeActions;
using stt::testing::FakeElevenLabsRealtime;
using stt::testing::get_within;
using stt::testing::launch;
using stt::testing::LiveRig;
using stt::testing::ramp;
using E = TranscriptEvent;

constexpr const char* kStarted = R"({"message_type":"session_started"})";

TEST(ElevenLabsLiveMessages, ChunkAndCommitMessagesAreExact) {
    // The whole text is compared, so the order of the keys counts too. The bytes 01 02 become
    // `AQI=`. An ordinary chunk leaves `commit` out instead of sending false, and the commit
    // message carries no audio.
    EXPECT_EQ(build_chunk_message(std::string("\x01\x02", 2), false),
              R"({"audio_base_64":"AQI=","message_type":"input_audio_chunk","sample_rate":16000})");
    EXPECT_EQ(build_chunk_message("", true),
              R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
}

TEST(ElevenLabsLiveMessages, RealtimeUrlEncodesEveryPair) {
    // The model goes out untrimmed, its spaces as plus signs, while the language is trimmed. In
    // the token `/` and `+` have to be escaped, since a bare plus in a query would be read as a
    // space. The scheme follows the base URL: https gives wss and http gives ws.
    EXPECT_EQ(build_realtime_url("https://api.example", " my model ", " en ", "t/k+n").value(),
              "wss://api.example/v1/speech-to-text/realtime?token=t%2Fk%2Bn&model_id=+my+model+&audio_format=pcm_16000"
              "&commit_strategy=manual&include_timestamps=false&language_code=en");
    // A blank language drops the language_code pair altogether, rather than sending it empty.
    EXPECT_EQ(build_realtime_url("http://127.0.0.1:9", "m", " ", "t").value(),
              "ws://127.0.0.1:9/v1/speech-to-text/realtime?token=t&model_id=m&audio_format=pcm_16000"
              "&commit_strategy=manual&include_timestamps=false");
}

TEST(ElevenLabsLiveMessages, ErrorsAndClosedSends) {
    const std::string prefix = "ElevenLabs Realtime STT returned an error: ";
    EXPECT_EQ(parse_realtime_error(R"({"message_type":"error","message":"quota"})"), prefix + "quota");
    // A message key that is present but null gives the generic text, even with a usable `error`
    // beside it. `error` is read only when `message` is missing, as in the next check.
    EXPECT_EQ(parse_realtime_error(R"({"message_type":"error","message":null,"error":"x"})"),
              prefix + "unknown ElevenLabs Realtime STT error");
    EXPECT_EQ(parse_realtime_error(R"({"message_type":"error","error":"auth"})"), prefix + "auth");
    EXPECT_EQ(parse_realtime_error(R"({"message_type":"error"})"), prefix + "unknown ElevenLabs Realtime STT error");
    EXPECT_EQ(parse_realtime_error(R"({"message_type":"partial_transcript","message":"x"})"), std::nullopt);
    EXPECT_EQ(parse_realtime_error("not json"), std::nullopt);
    EXPECT_TRUE(parse_realtime_session_started(kStarted));
    // The right word inside an array is not enough: the start has to be an object whose
    // message_type says so.
    EXPECT_FALSE(parse_realtime_session_started(R"(["session_started"])"));

    // The wording is looked for inside a longer text, so the prefix saying what failed does not
    // matter. A broken pipe is a different failure and does not count as closed.
    EXPECT_TRUE(is_elevenlabs_realtime_closed_error(
        "failed to stream audio to ElevenLabs Realtime STT: Sending after closing is not allowed"));
    EXPECT_TRUE(is_elevenlabs_realtime_closed_error("x: Connection Closed"));
    EXPECT_FALSE(is_elevenlabs_realtime_closed_error("x: broken pipe"));
}

TEST(ElevenLabsLiveMessages, PartialsBuildOnTheCommittedSegments) {
    // Carries the committed segments and the latest text from message to message, so the order of
    // these calls matters. The null pointer and the empty braces leave the calls without a
    // receiver for events; only the state and the returned value are looked at.
    RealtimeTranscript transcript;
    EXPECT_FALSE(
        handle_realtime_message(elevenlabs_committed(" Good morning. "), nullptr, {}, transcript, false).value());
    EXPECT_FALSE(handle_realtime_message(elevenlabs_partial("how are you "), nullptr, {}, transcript, false).value());
    EXPECT_EQ(transcript.latest, "Good morning. how are you");
    // A blank partial and a message of an unknown type leave the latest text alone, so it does not
    // shrink back to the committed part.
    EXPECT_FALSE(handle_realtime_message(elevenlabs_partial("  "), nullptr, {}, transcript, false).value());
    EXPECT_FALSE(
        handle_realtime_message(R"({"message_type":"other","text":"zzz"})", nullptr, {}, transcript, false).value());
    EXPECT_EQ(transcript.latest, "Good morning. how are you");
    // True means that the wait for the closing text is over; the last argument puts the call in
    // that wait. The committed `Fine.` replaces the open partial `how are you` and follows the
    // earlier segment after one space.
    EXPECT_TRUE(handle_realtime_message(elevenlabs_committed("Fine.", true), nullptr, {}, transcript, true).value());
    EXPECT_EQ(transcript.latest, "Good morning. Fine.");
    EXPECT_EQ(
        handle_realtime_message(R"({"message_type":"error","message":"m"})", nullptr, {}, transcript, true).error(),
        "ElevenLabs Realtime STT returned an error: m");
}

// Partials repeat the whole utterance so far, so a provider can flood
// without growing the transcript: the bound on what events carry ends that;
// committed text past what a turn gives ends the call too.
TEST(ElevenLabsLiveMessages, AFloodEndsAtItsBound) {
    RealtimeTranscript repeated;
    const std::string partial = elevenlabs_partial(std::string(4096, 'p'));
    std::size_t taken = 0;
    Result<bool> handled = false;
    while ((handled = handle_realtime_message(partial, nullptr, {}, repeated, false)).ok()) ++taken;
    EXPECT_EQ(handled.error(), "ElevenLabs Realtime STT sent more than 32 MiB of transcript updates for one turn");
    // The event that would pass the limit is refused before it is counted. An interim event holds
    // its text twice, so 4,096 bytes of text cost about 8 KiB, and 32 MiB has room for roughly
    // 4,096 such events.
    EXPECT_LE(repeated.budget.emitted_bytes(), kMaxTranscriptEventBytes);
    EXPECT_GT(taken, 4000u) << "each event carries about 8 KiB";

    RealtimeTranscript growing;
    // Committed segments do add up. Each takes 1,001 bytes with its space, so 65 make 65,064 and a
    // 66th would make 66,065, past 65,536. The events sent by then come to only a few MB, so the
    // limit on the text is reached first.
    const std::string committed = elevenlabs_committed(std::string(1000, 'c'));
    for (taken = 0; (handled = handle_realtime_message(committed, nullptr, {}, growing, false)).ok();) ++taken;
    EXPECT_EQ(handled.error(), "ElevenLabs Realtime STT sent more than 65536 bytes of transcript for one turn");
    EXPECT_EQ(taken, 65u);
    EXPECT_EQ(growing.latest.size(), 65u * 1001 - 1);
}

class ElevenLabsLiveSession : public ::testing::Test {
protected:
    // The key, no model, a language with spaces around it and the turn's id, which comes back in
    // each expected event. Without a model the URL names scribe_v2_realtime.
    ElevenLabsSttRequest request() { return {"xi-key", std::nullopt, " en ", "turn-9"}; }
    // Waits the provider ends early are generous, so a loaded machine's
    // late answer still comes within them; the final wait is also the time
    // a session without a closing message takes.
    LiveTimings timings() {
        LiveTimings t;
        t.final_wait = 3s;
        t.session_start_timeout = 60s;
        t.connect_timeout = 60s;
        t.selection_seed = 3;
        return t;
    }
    // Blocks until the call is over, for tests whose audio is ready or absent beforehand. start()
    // below returns while the call is still running, so that a test can push audio and switch
    // capture off in the meantime.
    Result<ElevenLabsTranscriptResult> run_now(FakeElevenLabsRealtime& fake, ElevenLabsSttRequest r, LiveTimings t) {
        return stt::testing::run_call([&] { return transcribe_live_audio(rig.app, rig.state, r, fake.base_url(), t); });
    }
    // The timings are copied into the call, but the fake is held by reference and has to outlive
    // it. Tests collect the result with get_within before the fake goes out of scope.
    auto start(FakeElevenLabsRealtime& fake, LiveTimings t) {
        return launch(
            [this, &fake, t] { return transcribe_live_audio(rig.app, rig.state, request(), fake.base_url(), t); });
    }

    // Googletest builds a new fixture for each test, so events and captured audio do not carry
    // over. Loops over cases that capture audio make a local rig for the same reason.
    LiveRig rig;
};

TEST_F(ElevenLabsLiveSession, StreamsTheCaptureAndReturnsTheCommittedText) {
    ElevenLabsScript script;
    // Chunks are counted from 0, so the partial answers the second one and reaches the client
    // while it is still streaming.
    script.on_chunk = [](std::size_t chunk) {
        return chunk == 1 ? FakeActions{FakeAction::send(elevenlabs_partial("hello"))} : FakeActions{};
    };
    script.on_commit = {FakeAction::send(elevenlabs_committed(" hello there "))};
    FakeElevenLabsRealtime fake(script);
    rig.capture(true);
    // Pushed before the call starts, so the first chunk has to contain audio that was already
    // waiting. The later pushes start their ramps at different values, which makes lost or swapped
    // audio show up in the byte comparison.
    rig.push(ramp(500));
    auto call = start(fake, timings());
    ASSERT_TRUE(fake.wait_until([&] { return fake.chunks().size() == 1; }));
    for (int i = 0; i < 3; ++i) rig.push(ramp(320, 1000 * i));
    // Capture stays on until all four audio chunks are in. Switching it off is what makes the
    // client send the commit, the fifth message.
    ASSERT_TRUE(fake.wait_until([&] { return fake.chunks().size() == 4; }));
    rig.capture(false);
    auto result = get_within(call);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->transcript, "hello there");
    // The result gives the language back as requested, spaces included, although the URL below
    // carries it trimmed. Samples are two bytes each, so 500 + 960 of them make 2,920 bytes.
    EXPECT_EQ(result->language_code, " en ");
    EXPECT_EQ(result->audio_bytes, 2u * (500 + 3 * 320));
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();

    const auto requests = fake.server.requests();
    // The token request has to come first, since its answer, tok-1, is part of the WebSocket URL.
    // The API key travels in the header of that POST.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/single-use-token/realtime_scribe");
    EXPECT_EQ(requests[0].header("xi-api-key"), "xi-key");
    EXPECT_EQ(requests[0].header("content-length"), "0");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].target,
              "/v1/speech-to-text/realtime?token=tok-1&model_id=scribe_v2_realtime&audio_format=pcm_16000"
              "&commit_strategy=manual&include_timestamps=false&language_code=en");

    const auto chunks = fake.chunks();
    ASSERT_EQ(chunks.size(), 5u);
    std::string streamed;
    // The last message is the commit and holds no audio, so the loop stops one short of it.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) streamed += chunks[i].pcm;
    EXPECT_EQ(streamed, rig.captured_bytes());
    EXPECT_EQ(chunks.back().raw, build_chunk_message("", true));

    // An interim event carries its text in both fields, the final one only in the first. The
    // committed text arrives after the commit and therefore appears once, as the final event, with
    // no interim before it.
    const std::vector<E> expected{{"turn-9", "hello", "hello", false}, {"turn-9", "hello there", std::nullopt, true}};
    EXPECT_EQ(rig.transcript_events(), expected);
}

TEST_F(ElevenLabsLiveSession, SessionStartIsAwaitedOrFailsAsTheProviderEndsIt) {
    struct Case {
        const char* name;
        FakeActions opening;
        std::string error;  // empty: the call goes on to transcribe
    };
    // A message of another type, such as `config`, is passed over while waiting. A close frame, an
    // error or a reset ends the wait at once with its own text, and the code and reason of the
    // close frame are quoted in it.
    const Case cases[] = {
        {"delayed", {FakeAction::send(R"({"message_type":"config"})"), FakeAction::send(kStarted, 150ms)}, ""},
        {"missing", {}, "timed out waiting for ElevenLabs Realtime session start"},  // a short timeout: nothing comes
        {"close frame",
         {FakeAction::close(4001, "quota exceeded")},
         R"(ElevenLabs Realtime STT closed before session start: Some(code=4001 reason="quota exceeded"))"},
        {"error",
         {FakeAction::send(R"({"message_type":"error","message":"bad key"})")},
         "ElevenLabs Realtime STT returned an error: bad key"},
        {"reset",
         {FakeAction::reset(20ms)},
         "failed to read ElevenLabs Realtime message: connection reset without closing handshake"},
    };
    for (const auto& c : cases) {
        LiveRig local;
        ElevenLabsScript script;
        script.opening = c.opening;
        script.on_commit = {FakeAction::send(elevenlabs_committed("ok"))};
        FakeElevenLabsRealtime fake(script);
        // Capture is already off when the call begins, yet the 100 samples are still sent and
        // committed. Audio captured earlier is enough; the call does not need to see capture
        // running.
        local.capture(true);
        local.push(ramp(100));
        local.capture(false);
        auto t = timings();
        // Only the silent case runs into this timeout. The others keep 60 s, so a slow machine
        // cannot turn their error into a timeout.
        if (c.opening.empty()) t.session_start_timeout = 400ms;
        auto result = stt::testing::run_call(
            [&] { return transcribe_live_audio(local.app, local.state, request(), fake.base_url(), t); });
        EXPECT_EQ(result.ok() ? std::string() : result.error(), c.error) << c.name;
    }
}

TEST_F(ElevenLabsLiveSession, ProviderClosingMidStreamEndsWithTheLatestTranscript) {
    // The partial and the close come once the first part has been handled
    // while streaming: a committed part first read in the final wait is that
    // wait's answer and would end it before the partial.
    auto first_part_handled = [this] {
        for (const auto& [name, payload] : rig.events.events())
            if (name == "stt.transcript" && payload.find("first part") != std::string::npos) return true;
        return false;
    };
    // Shared, because the script's callback is copied and every copy has to see the same flag. It
    // lets the partial and the close frame go out once, however many chunks follow.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    ElevenLabsScript script;
    script.on_chunk = [first_part_handled, closed](std::size_t chunk) {
        if (chunk == 0) return FakeActions{FakeAction::send(elevenlabs_committed("first part"))};
        if (!*closed && first_part_handled()) {
            *closed = true;
            return FakeActions{FakeAction::send(elevenlabs_partial("and more")), FakeAction::close(1000, "bye")};
        }
        return FakeActions{};
    };
    FakeElevenLabsRealtime fake(script);
    rig.capture(true);
    auto t = timings();
    t.final_wait = 1s;
    auto call = start(fake, t);
    // Two requests mean that the token was fetched and the WebSocket asked for, so the feeder
    // starts with the session on its way.
    ASSERT_TRUE(fake.wait_until([&] { return fake.server.requests().size() == 2; }));
    // Keep capturing: the chunks after the close are counted, not sent.
    stt::testing::Feeder feeder(rig, 2ms);
    auto result = get_within(call);
    feeder.stop();

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->transcript, "first part and more");
    // No commit is sent on a connection the provider has closed. The open partial is then
    // promoted: the text so far becomes the transcript and the last event is marked final.
    for (const auto& chunk : fake.chunks()) EXPECT_FALSE(chunk.commit);
    const auto events = rig.transcript_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (E{"turn-9", "first part and more", std::nullopt, true}));
}

TEST_F(ElevenLabsLiveSession, FinalWaitOutcomes) {
    struct Case {
        const char* name;
        FakeActions on_commit;
        std::string outcome;
        std::vector<E> events;
    };
    // The first committed text ends the wait, so `late` reaches neither the transcript nor the
    // events. With a partial only, the call returns it when the time is up or the connection
    // closes, and repeats it as a final event. With no text there is no event, and a provider
    // error gives no final event either.
    const Case cases[] = {
        {"committed with timestamps ends the wait",
         {FakeAction::send(elevenlabs_partial("par")), FakeAction::send(elevenlabs_committed("Done.", true)),
          FakeAction::send(elevenlabs_committed("late"))},
         "Done.",
         {{"turn-9", "par", "par", false}, {"turn-9", "Done.", std::nullopt, true}}},
        {"a partial when time runs out",
         {FakeAction::send(elevenlabs_partial("almost"))},
         "almost",
         {{"turn-9", "almost", "almost", false}, {"turn-9", "almost", std::nullopt, true}}},
        {"nothing", {}, "ElevenLabs Realtime STT returned no transcript", {}},
        {"close frame in the wait",
         {FakeAction::close(1011, "x")},
         "ElevenLabs Realtime STT returned no transcript",
         {}},
        {"a partial, a close frame and an immediate drop",
         {FakeAction::send(elevenlabs_partial("almost")), FakeAction::close_and_drop(1000, "")},
         "almost",
         {{"turn-9", "almost", "almost", false}, {"turn-9", "almost", std::nullopt, true}}},
        {"error",
         {FakeAction::send(R"({"message_type":"error","message":"late failure"})")},
         "ElevenLabs Realtime STT returned an error: late failure",
         {}},
    };
    for (const auto& c : cases) {
        LiveRig local;
        ElevenLabsScript script;
        script.on_commit = c.on_commit;
        FakeElevenLabsRealtime fake(script);
        local.capture(true);
        local.push(ramp(100));
        local.capture(false);
        auto result = stt::testing::run_call(
            [&] { return transcribe_live_audio(local.app, local.state, request(), fake.base_url(), timings()); });
        EXPECT_EQ(result.ok() ? result->transcript : result.error(), c.outcome) << c.name;
        EXPECT_EQ(local.transcript_events(), c.events) << c.name;
    }
}

TEST_F(ElevenLabsLiveSession, FailuresBeforeStreaming) {
    FakeElevenLabsRealtime fake;
    auto blank = request();
    blank.api_key = "  ";
    EXPECT_EQ(run_now(fake, blank, timings()).error(), "ElevenLabs API key cannot be empty");
    // The blank key is caught before the token request, so the server has seen nothing at all.
    EXPECT_TRUE(fake.server.requests().empty());
    // Capture never on: about a grace after session start.
    EXPECT_EQ(run_now(fake, request(), timings()).error(), "no captured audio is available");

    struct Case {
        testkit::Response token;
        std::string error;
    };
    // The refusal joins the status and the message from the body and adds advice about the missing
    // permission. A blank token counts as missing. For the broken body only the start of the error
    // is given, as the parser's own words follow it.
    const Case cases[] = {
        {testkit::Response::json(401, R"({"detail":{"status":"missing_permissions","message":"needs Permission"}})"),
         "ElevenLabs Realtime token request returned HTTP 401: missing_permissions: needs Permission. The current "
         "ElevenLabs API key does not have Speech to Text/Realtimes Scribe permission. Use an API key with STT access, "
         "enable the required ElevenLabs permission, or switch STT provider."},
        {testkit::Response::json(200, R"({"token":"  "})"),
         "ElevenLabs Realtime token response did not include a token"},
        {testkit::Response::json(200, "{oops"), "failed to parse ElevenLabs Realtime token response: "},
    };
    for (const auto& c : cases) {
        ElevenLabsScript script;
        script.token = c.token;
        FakeElevenLabsRealtime refusing(script);
        auto result = run_now(refusing, request(), timings());
        // Comparing just as many characters as are expected lets one check serve both the full
        // texts and the bare prefix.
        EXPECT_EQ(result.error().substr(0, c.error.size()), c.error);
        // One request only: a failed token request is not repeated, and no WebSocket is opened
        // after it.
        EXPECT_EQ(refusing.server.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace orvane::stt::elevenlabs
