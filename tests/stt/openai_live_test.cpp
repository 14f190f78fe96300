#include <gtest/gtest.h>

#include "stt/openai_live.hpp"
#include "tests/stt/live_rig.hpp"
#include "tests/kit/hostile_peer.hpp"
#include "tests/stt/realtime_fakes.hpp"

namespace orvane::stt::openai {
namespace {

using namespace std::chrono_literals;
using stt::testing::Clock;
using stt::testing::FakeAction;
using stt::testing::FakeActions;
using stt::testing::FakeOpenAiRealtime;
using stt::testing::get_within;
using stt::testing::launch;
using stt::testing::LiveRig;
using stt::testing::openai_completed;
using stt::testing::openai_delta;
using stt::testing::openai_error;
using stt::testing::openai_segment;
using stt::testing::ramp;

std::string pcm_of(std::initializer_list<int> samples) {
    std::vector<std::int16_t> values;
    for (int s : samples) values.push_back(static_cast<std::int16_t>(s));
    return pcm_le_bytes(values);
}

std::string resampled(const std::string& pcm) { return resample_pcm16_mono(pcm, 16000, 24000).value(); }

// --- messages -------------------------------------------------------------

TEST(OpenAiLiveMessages, ConfigurationForTheDefaultModelIsExact) {
    EXPECT_EQ(
        build_live_session_update_message("gpt-realtime-whisper", std::nullopt, std::nullopt),
        R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},"noise_reduction":{"type":"near_field"},"transcription":{"delay":"high","model":"gpt-realtime-whisper"},"turn_detection":null}},"type":"transcription"},"type":"session.update"})");
}

TEST(OpenAiLiveMessages, LanguageAndDelayFollowTheModel) {
    struct Case {
        std::string model;
        std::optional<std::string> language, delay;
        std::string transcription;
    };
    const Case cases[] = {
        {"gpt-realtime-whisper", " de ", "HIGH", R"({"delay":"high","language":"de","model":"gpt-realtime-whisper"})"},
        {"gpt-realtime-whisper", "  ", " low ", R"({"delay":"low","model":"gpt-realtime-whisper"})"},
        {"gpt-realtime-whisper", std::nullopt, "xhigh", R"({"delay":"xhigh","model":"gpt-realtime-whisper"})"},
        {"gpt-realtime-whisper", std::nullopt, "fast", R"({"delay":"high","model":"gpt-realtime-whisper"})"},
        {"gpt-4o-transcribe", std::nullopt, "low", R"({"model":"gpt-4o-transcribe"})"},
        {" gpt-realtime-whisper ", std::nullopt, "low", R"({"model":" gpt-realtime-whisper "})"},
    };
    for (const auto& c : cases) {
        const auto message = json::Value::parse(build_live_session_update_message(c.model, c.language, c.delay));
        EXPECT_EQ(message["session"]["audio"]["input"]["transcription"].dump(), c.transcription) << c.model;
    }
}

TEST(OpenAiLiveMessages, AppendCarriesPaddedBase64) {
    EXPECT_EQ(build_append_message(std::string("\x01\x02\xFF\xFE", 4)),
              R"({"audio":"AQL//g==","type":"input_audio_buffer.append"})");
    EXPECT_EQ(kCommitMessage.size(), 36u);
}

TEST(OpenAiLiveMessages, ResamplingInterpolatesAndKeepsTheLastSample) {
    EXPECT_EQ(resampled(pcm_of({0, 1000})), pcm_of({0, 667, 1000}));
    EXPECT_EQ(resampled(pcm_of({-1234})), pcm_of({-1234}));
    EXPECT_EQ(resampled(pcm_of({10, 20, 30})), pcm_of({10, 17, 23, 30}));
    EXPECT_EQ(resampled(""), "");
    EXPECT_EQ(resampled(pcm_of({32767, -32768})), pcm_of({32767, -10923, -32768}));
    EXPECT_EQ(resample_pcm16_mono(pcm_of({1, 2}), 16000, 16000).value(), pcm_of({1, 2}));

    EXPECT_EQ(resample_pcm16_mono("abc", 0, 24000).error(), "PCM buffer must contain 16-bit samples");
    EXPECT_EQ(resample_pcm16_mono("ab", 16000, 0).error(), "sample rates must be positive");
}

TEST(OpenAiLiveMessages, ChunkDurationIsClamped) {
    EXPECT_EQ(live_chunk_duration_ms(500), 1000u);
    EXPECT_EQ(live_chunk_duration_ms(5000), 3000u);
    EXPECT_EQ(live_chunk_duration_ms(std::nullopt), 2000u);
    EXPECT_EQ(live_chunk_duration_ms(0), 1000u);
    EXPECT_EQ(live_chunk_duration_ms(1500), 1500u);
}

TEST(OpenAiLiveMessages, ProviderEventsAreRecognisedByTypeAndContent) {
    EXPECT_EQ(parse_error_message(openai_error("Bad thing")),
              "OpenAI Realtime transcription returned an error: Bad thing");
    EXPECT_EQ(parse_error_message(R"({"type":"error","error":{"code":5}})"),
              "OpenAI Realtime transcription returned an error: unknown OpenAI Realtime error");
    EXPECT_EQ(parse_error_message(R"({"type":"error"})"), std::nullopt);
    EXPECT_EQ(parse_transcript_delta(openai_delta("a", " x ")), " x ");
    EXPECT_EQ(parse_transcript_delta(openai_delta("a", "")), std::nullopt);
    EXPECT_EQ(parse_transcript_segment(openai_segment("a", " one ")), "one");
    EXPECT_EQ(parse_transcript_segment(openai_segment("a", " \t")), std::nullopt);
    EXPECT_EQ(parse_completed_transcript(openai_completed("a", " Hello. ")), "Hello.");
    EXPECT_EQ(parse_completed_transcript(openai_completed("a", " ")), std::nullopt);
    EXPECT_EQ(parse_event_item_id(openai_delta("item-7", "x")), "item-7");
    EXPECT_EQ(parse_event_item_id(openai_delta("", "x")), std::nullopt);
    EXPECT_EQ(parse_transcript_delta("not json"), std::nullopt);

    EXPECT_TRUE(is_recoverable_audio_buffer_error("... Input_Audio_Buffer too short"));
    EXPECT_TRUE(is_recoverable_audio_buffer_error("Error committing: buffer too small"));
    EXPECT_FALSE(is_recoverable_audio_buffer_error("invalid api key"));
}

TEST(OpenAiTranscriptParts, AssemblesItemsInTheOrderFirstHeard) {
    using Step = std::function<void(TranscriptParts&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string combined;
    };
    const Case cases[] = {
        {"deltas by item",
         {[](auto& p) { p.push_delta("A", "Hel"); }, [](auto& p) { p.push_delta("A", "lo"); },
          [](auto& p) { p.push_delta("B", "world"); }},
         "Hello world"},
        {"completed replaces its item",
         {[](auto& p) { p.push_delta("A", "Hel"); }, [](auto& p) { p.push_delta("A", "lo"); },
          [](auto& p) { p.push_delta("B", "world"); }, [](auto& p) { p.complete("A", "Hello."); }},
         "Hello. world"},
        {"keyless deltas are parts of their own",
         {[](auto& p) { p.push_delta(std::nullopt, "Hel"); }, [](auto& p) { p.push_delta(std::nullopt, "lo"); }},
         "Hel lo"},
        {"segments joined by one space",
         {[](auto& p) { p.push_segment("A", "one"); }, [](auto& p) { p.push_segment("A", "two"); }},
         "one two"},
        {"a part ending in white space gets no extra space",
         {[](auto& p) { p.push_delta("A", "a\u3000"); }, [](auto& p) { p.push_segment("A", "b"); },
          [](auto& p) { p.push_delta("B", "  "); }, [](auto& p) { p.push_delta("C", "c"); }},
         "a\u3000b c"},
    };
    for (const auto& c : cases) {
        TranscriptParts parts;
        for (const auto& step : c.steps) step(parts);
        EXPECT_EQ(parts.combined(), c.combined) << c.name;
    }
}

// --- sessions against the fake endpoint -----------------------------------

class OpenAiLiveSession : public ::testing::Test {
protected:
    OpenAiRealtimeSttRequest request(std::optional<std::uint64_t> chunk_ms = std::nullopt) {
        return {"sk-test", std::nullopt, std::nullopt, std::nullopt, chunk_ms, "turn-1"};
    }
    // Waits the provider ends early are generous, so a loaded machine's
    // late answer still comes within them; the final wait is also the time
    // a session without a completed transcript takes.
    LiveTimings timings() {
        LiveTimings t;
        t.final_wait = 3s;
        t.connect_timeout = 60s;
        t.selection_seed = 7;
        return t;
    }
    auto start(FakeOpenAiRealtime& fake, OpenAiRealtimeSttRequest r, LiveTimings t) {
        return launch(
            [this, &fake, r, t]() { return transcribe_live_audio(rig.app, rig.state, r, fake.base_url(), t); });
    }
    Result<OpenAiTranscriptResult> run_now(const std::string& base, OpenAiRealtimeSttRequest r, LiveTimings t) {
        return stt::testing::run_call([&] { return transcribe_live_audio(rig.app, rig.state, r, base, t); });
    }

    LiveRig rig;
};

TEST_F(OpenAiLiveSession, StreamsCaptureAndChunksThenCommitsOnceCaptureHasBeenOff) {
    FakeOpenAiRealtime fake([](std::size_t) {
        return FakeActions{FakeAction::send(openai_delta("A", "Hel")), FakeAction::send(openai_delta("A", "lo")),
                           FakeAction::send(openai_delta("B", "world")),
                           FakeAction::send(openai_completed("A", "Hello."))};
    });
    rig.capture(true);
    const auto before = ramp(1001);
    rig.push(before);
    // The completed transcript ends the wait; a loaded machine may take long to deliver it.
    auto t = timings();
    t.final_wait = 30s;
    auto call = start(fake, request(), t);
    ASSERT_TRUE(fake.wait_until([&] { return fake.appends().size() == 1; }));
    std::vector<std::vector<std::int16_t>> chunks;
    for (int i = 0; i < 5; ++i) {
        chunks.push_back(ramp(320, 2000 + 320 * i));
        rig.push(chunks.back());
    }
    ASSERT_TRUE(fake.wait_until([&] { return fake.appends().size() == 6; }));
    const auto off = std::chrono::steady_clock::now();
    rig.capture(false);
    auto result = get_within(call);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->transcript, "Hello. world");
    EXPECT_EQ(result->model, "gpt-realtime-whisper");
    EXPECT_EQ(result->audio_bytes, 2u * (1001 + 5 * 320));
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();

    const auto texts = fake.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), build_live_session_update_message("gpt-realtime-whisper", std::nullopt, std::nullopt));
    EXPECT_EQ(texts.back(), kCommitMessage);
    const auto appends = fake.appends();
    ASSERT_EQ(appends.size(), 6u);
    EXPECT_EQ(appends[0].pcm_24khz, resampled(pcm_le_bytes(before)));
    for (std::size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(appends[i + 1].pcm_24khz, resampled(pcm_le_bytes(chunks[i]))) << "chunk " << i;

    // Less than a chunk's worth of audio: the only commit is the final one.
    const auto commits = fake.commits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].appends_before, 6u);
    EXPECT_GE(commits[0].at - off, 150ms);

    using E = TranscriptEvent;
    const std::vector<E> expected{{"turn-1", "Hel", "Hel", false},
                                  {"turn-1", "Hello", "lo", false},
                                  {"turn-1", "Hello world", "world", false},
                                  {"turn-1", "Hello. world", std::nullopt, true}};
    EXPECT_EQ(rig.transcript_events(), expected);
    EXPECT_TRUE(fake.wait_until([&] { return fake.session_ended(); }));
}

TEST_F(OpenAiLiveSession, PeriodicCommitsWaitForTheIntervalAndForTheOutstandingTranscript) {
    std::atomic<Clock::time_point> first_answer_due{};
    FakeOpenAiRealtime fake([&](std::size_t commit) {
        if (commit == 0) {
            first_answer_due = Clock::now() + 600ms;
            return FakeActions{FakeAction::send(openai_completed("A", "one"), 600ms)};
        }
        return FakeActions{FakeAction::send(openai_completed(std::to_string(commit), "more"))};
    });
    rig.capture(true);
    rig.push(ramp(24000));  // 1.5 s, more than a chunk, already captured
    const auto launched = Clock::now();
    auto call = start(fake, request(1000), timings());

    // Over a chunk of audio more while the first commit is outstanding.
    ASSERT_TRUE(fake.wait_until([&] { return fake.commits().size() == 1; }, 30s));
    for (int i = 0; i < 110; ++i) rig.push(ramp(320, i));
    ASSERT_TRUE(fake.wait_until([&] { return fake.commits().size() == 2; }, 30s));
    rig.capture(false);
    auto result = get_within(call);
    ASSERT_TRUE(result.ok()) << result.error();

    // Bounds from below only, counted from moments before the session's own
    // (a delivery delayed by a loaded machine only makes the gaps longer):
    // the first commit a chunk interval into the session, the second only
    // after the first one's transcript and another interval.
    const auto commits = fake.commits();
    EXPECT_GE(commits[0].at - launched, 1000ms);
    EXPECT_EQ(commits[0].appends_before, 1u);
    EXPECT_GE(commits[1].at, first_answer_due.load());
    EXPECT_GE(commits[1].at - launched, 2000ms);
    // Audio a loaded machine appended after the second commit gets the stop's
    // own commit, and its transcript, too.
    std::string expected = "one";
    for (std::size_t i = 1; i < commits.size(); ++i) expected += " more";
    EXPECT_EQ(result->transcript, expected);
}

TEST_F(OpenAiLiveSession, EndsAtACompletedTranscriptDuringTheGrace) {
    // Capture goes off right after a periodic commit; its transcript then
    // arrives with nothing left to commit, so the call ends there.
    FakeOpenAiRealtime fake(
        [](std::size_t) { return FakeActions{FakeAction::send(openai_completed("A", "done"), 150ms)}; });
    rig.capture(true);
    rig.push(ramp(16000));
    auto t = timings();
    t.stop_grace = 2s;
    auto call = start(fake, request(1000), t);
    ASSERT_TRUE(fake.wait_until([&] { return fake.commits().size() == 1; }, 30s));
    rig.capture(false);
    auto result = get_within(call);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->transcript, "done");
    EXPECT_EQ(fake.commits().size(), 1u);
    const std::vector<TranscriptEvent> expected{{"turn-1", "done", std::nullopt, true}};
    EXPECT_EQ(rig.transcript_events(), expected);
}

TEST_F(OpenAiLiveSession, ProviderErrorsAreFatalUnlessAboutTheInputBuffer) {
    struct Case {
        FakeActions answer;
        std::string outcome;  // the transcript, or the error
    };
    const Case cases[] = {
        {{FakeAction::send(openai_error("Error committing input audio buffer: buffer too small")),
          FakeAction::send(openai_completed("A", "kept"))},
         "kept"},
        {{FakeAction::send(openai_delta("A", "par")), FakeAction::send(openai_error("Invalid model"))},
         "OpenAI Realtime transcription returned an error: Invalid model"},
        {{FakeAction::send(R"({"type":"error","error":"plain"})"), FakeAction::send(openai_completed("A", "x"))},
         "OpenAI Realtime transcription returned an error: unknown OpenAI Realtime error"},
        // A blank completed transcript settles nothing: the wait runs out.
        {{FakeAction::send(openai_completed("A", "  "))}, "OpenAI Realtime transcription returned no transcript"},
        // Out of time with a partial transcript: that is the result.
        {{FakeAction::send(openai_delta(std::nullopt, "half"))}, "half"},
    };
    for (const auto& c : cases) {
        LiveRig local;
        FakeOpenAiRealtime fake([&](std::size_t) { return c.answer; });
        local.capture(true);
        local.push(ramp(800));
        local.capture(false);
        auto result = stt::testing::run_call(
            [&] { return transcribe_live_audio(local.app, local.state, request(), fake.base_url(), timings()); });
        EXPECT_EQ(result.ok() ? result->transcript : result.error(), c.outcome);
    }
}

// A provider that floods the session: what it holds and what its events
// carry stay within their bounds, and the session ends with the error that
// names the bound. The total of event payload bytes is counted as emitted.
TEST_F(OpenAiLiveSession, AFloodOfTranscriptEndsAtItsBound) {
    auto many = [](std::size_t count, auto make) {
        FakeActions actions;
        for (std::size_t i = 0; i < count; ++i) actions.push_back(FakeAction::send(make(i)));
        return actions;
    };
    struct Case {
        const char* name;
        FakeActions answer;
        std::string error;
    };
    const Case cases[] = {
        // Each event carries the whole transcript, so small deltas run into
        // the bound on what the events carry long before the one on the text.
        {"small deltas of one item", many(9'000, [](std::size_t) { return openai_delta("A", "word "); }),
         "OpenAI Realtime transcription sent more than 32 MiB of transcript updates for one turn"},
        {"large deltas", many(80, [](std::size_t) { return openai_delta("A", std::string(1024, 'w')); }),
         "OpenAI Realtime transcription sent more than 65536 bytes of transcript for one turn"},
        // Blank parts add nothing to the transcript but are held all the same.
        {"blank deltas without an item", many(8'000, [](std::size_t) { return openai_delta(std::nullopt, " "); }),
         "OpenAI Realtime transcription sent more than 65536 bytes of transcript for one turn"},
        {"segments of ever new items",
         many(200, [](std::size_t i) { return openai_segment("item-" + std::to_string(i), std::string(512, 'c')); }),
         "OpenAI Realtime transcription sent more than 65536 bytes of transcript for one turn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveRig local;
        FakeOpenAiRealtime fake([&](std::size_t) { return c.answer; });
        local.capture(true);
        local.push(ramp(800));
        local.capture(false);
        auto t = timings();
        // The flood, never the wait, ends the session: thousands of events,
        // each carrying the whole transcript, can take a minute to read under
        // the sanitizers on a busy machine.
        t.final_wait = 10min;
        auto result = stt::testing::run_call(
            [&] { return transcribe_live_audio(local.app, local.state, request(), fake.base_url(), t); });
        EXPECT_EQ(result.ok() ? "a transcript" : result.error(), c.error);
        std::size_t payload_bytes = 0;
        std::size_t longest = 0;
        for (const auto& [name, payload] : local.events.events()) {
            if (name != "stt.transcript") continue;
            payload_bytes += payload.size();
            longest = std::max(longest, payload.size());
        }
        EXPECT_LE(payload_bytes, kMaxTranscriptEventBytes);
        EXPECT_LE(longest, kMaxHeldTranscriptBytes + 2 * 1024);
    }
}

// The parts are joined as they change: an event for the newest item leaves
// the joined text of the earlier ones as it was, and an earlier item's
// change is joined in its place.
TEST(OpenAiTranscriptParts, KeepsTheJoinedTextAndTheBytesHeldAsPartsChange) {
    TranscriptParts parts;
    parts.push_delta("A", "one");
    parts.push_delta("B", "two");
    parts.push_delta("B", " three");
    EXPECT_EQ(parts.combined(), "one two three");
    parts.complete("A", "One.");
    EXPECT_EQ(parts.combined(), "One. two three");
    parts.push_segment("C", "four");
    parts.push_delta("B", "  ");
    EXPECT_EQ(parts.combined(), "One. two three four");
    // Keys A, B, C and their texts, the blank ones included.
    EXPECT_EQ(parts.held_bytes(), 3u + 4u + 11u + 4u);
}

// Many servers drop the connection right after their close frame, without
// waiting for the answer: what arrived before it is the result.
TEST_F(OpenAiLiveSession, AClosingFrameAndAnImmediateDropKeepTheTranscript) {
    FakeOpenAiRealtime fake([](std::size_t) {
        return FakeActions{FakeAction::send(openai_delta("A", "so far")), FakeAction::close_and_drop(1000, "")};
    });
    rig.capture(true);
    rig.push(ramp(800));
    rig.capture(false);
    auto result = run_now(fake.base_url(), request(), timings());
    EXPECT_EQ(result.ok() ? result->transcript : result.error(), "so far");
}

// A provider that stops reading: the stream of audio gives up at the send
// timeout and the session ends with its error text.
TEST_F(OpenAiLiveSession, AProviderThatStopsReadingEndsTheSession) {
    auto t = timings();
    t.socket_limits.send_timeout = 300ms;
    rig.capture(true);
    // Ten minutes captured before the session starts: more than the socket
    // buffers of both ends hold, sent as the first append.
    rig.push(ramp(16000 * 600));
    std::atomic<bool> done{false};
    testkit::HostilePeer peer([&](testkit::HostilePeer::Session& s) { s.hold_until(done, 60s); });
    auto result = run_now(peer.base_url(), request(), t);
    done = true;
    EXPECT_EQ(result.ok() ? "a transcript" : result.error(),
              "failed to stream audio to OpenAI Realtime transcription: send timed out");
}

TEST_F(OpenAiLiveSession, NoAudioFailsWithoutACommit) {
    FakeOpenAiRealtime fake;
    auto result = run_now(fake.base_url(), request(), timings());
    EXPECT_EQ(result.error(), "no captured audio is available");
    EXPECT_TRUE(fake.commits().empty());
    EXPECT_EQ(fake.texts().size(), 1u);
}

TEST_F(OpenAiLiveSession, KeyAndConnectionFailures) {
    FakeOpenAiRealtime fake;
    auto r = request();
    r.api_key = " \t ";
    EXPECT_EQ(run_now(fake.base_url(), r, timings()).error(), "OpenAI API key cannot be empty");
    r.api_key = "sk\nx";
    EXPECT_EQ(run_now(fake.base_url(), r, timings()).error(),
              "failed to build OpenAI auth header: failed to parse header value");
    EXPECT_EQ(fake.server.connections(), 0u);

    testkit::TestServer silent({.silent = true});
    auto t = timings();
    t.connect_timeout = 200ms;
    auto timed_out = run_now(silent.base_url(), request(), t);
    EXPECT_EQ(timed_out.error(), "timed out connecting to OpenAI Realtime transcription");

    testkit::TestServer refusing;
    refusing.respond("GET", "/", testkit::Response::json(401, "{}"));
    auto refused = run_now(refusing.base_url(), request(), timings());
    EXPECT_EQ(refused.error().rfind("failed to connect to OpenAI Realtime transcription: ", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace orvane::stt::openai
