/*
 * Checks the Deepgram speech-to-text client, from its small helpers up to whole calls against fake
 * servers. The helper tests cover the collecting window, the listen URL, message parsing and the
 * accumulator that turns messages into one transcript. The stream tests script what the server
 * sends, run the call to its end and compare the transcript or the error text, in places also what
 * the server received. Timings are passed into each call, so a case ends through its script or
 * through a closing window, whichever it is meant to show.
 */
#include <gtest/gtest.h>

#include "stt/deepgram.hpp"
#include "tests/kit/hostile_peer.hpp"
#include "tests/kit/run.hpp"
#include "tests/stt/realtime_fakes.hpp"

namespace orvane::stt::deepgram {
namespace {

using namespace std::chrono_literals;
using stt::testing::deepgram_result;
using stt::testing::FakeAction;
using stt::testing::FakeActions;
using stt::testing::FakeDeepgramListen;

// Where the fake's own messages end the call, the collecting window is so
// long that a busy machine never lets it close first.
DeepgramTimings test_timings() { return {.connect_timeout = 60s, .collect_base = 60s, .per_audio_second = 0ms}; }
// For the cases that end when the window closes: seconds, so the fake's
// messages are in before it does.
DeepgramTimings window_closing_timings() {
    // per_audio_second stays 0, so the window is a flat 3 s whatever the length of the audio, and
    // only collect_base has to change.
    auto timings = test_timings();
    timings.collect_base = 3s;
    return timings;
}

// Runs one call to its end and hands back its result. Both optional settings stay unset, which
// gives the default listen target checked in the CloseStream test. A script that sends no ending
// needs window_closing_timings(), or the call sits out the full 60 s.
Result<TranscriptResult> transcribe(FakeDeepgramListen& fake, std::string audio, std::string key = "dg-key",
                                    DeepgramTimings timings = test_timings()) {
    return testkit::run(
        [&] { return transcribe_pcm(fake.base_url(), key, audio, std::nullopt, std::nullopt, timings); });
}

TEST(DeepgramDeadline, GrowsWithWholeSecondsOfAudioBetween20And90Seconds) {
    // One second of 16 kHz, 16-bit mono audio is 32,000 bytes. The cases fit 15 s plus a second
    // for each whole second of audio, held between 20 s and 90 s: 191,999 bytes count as 5 s and
    // give 20 s, 192,000 count as 6 s and give 21 s, and 3,840,000 are 120 s, cut to 90 s.
    const std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
        {0, 20s}, {32'000, 20s}, {191'999, 20s}, {192'000, 21s}, {320'000, 25s}, {2'400'000, 90s}, {3'840'000, 90s},
    };
    for (const auto& [bytes, window] : cases) EXPECT_EQ(collect_window(bytes), window) << bytes;
}

TEST(DeepgramListenUrl, LanguageReplacesAnyLanguagePairAndGoesLast) {
    const std::string base = "https://api.deepgram.test";
    struct Case {
        std::optional<std::string> listen_url, language;
        std::string url;
    };
    const Case cases[] = {
        {std::nullopt, " de ",
         "wss://api.deepgram.test/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1&language=de"},
        {"wss://X.example/v1/listen?model=nova-3&language=en&punctuate=true", "fr",
         "wss://x.example/v1/listen?model=nova-3&punctuate=true&language=fr"},
        {"wss://x.example/listen?language=en&keywords=a b", "pt BR",
         "wss://x.example/listen?keywords=a+b&language=pt+BR"},
        {"WSS://X.example/listen?language=en", "  ", "WSS://X.example/listen?language=en"},
        {"", std::nullopt, ""},
        {std::nullopt, std::nullopt,
         "wss://api.deepgram.test/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(deepgram_listen_url(base, c.listen_url, c.language).value(), c.url);
    // The empty URL that passes untouched above fails once a language has to be added, because it
    // is then parsed. rfind from position 0 asks only whether the text starts with the prefix, so
    // the parser's own wording is left open.
    EXPECT_EQ(deepgram_listen_url(base, "", "de").error().rfind("failed to parse Deepgram URL: ", 0), 0u);
}

TEST(DeepgramMessages, ErrorsPreferTheDescription) {
    const std::string prefix = "Deepgram returned an error: ";
    EXPECT_EQ(parse_error_message(R"({"type":"Error","description":"bad","message":"worse"})"), prefix + "bad");
    // The presence of the key decides, not its value: a null description gives the generic text
    // and does not fall back to the message. Only a missing description does that, as the next
    // check shows.
    EXPECT_EQ(parse_error_message(R"({"type":"Error","description":null,"message":"worse"})"),
              prefix + "unknown Deepgram error");
    EXPECT_EQ(parse_error_message(R"({"type":"Error","message":"worse"})"), prefix + "worse");
    // The type is matched in its exact case, so `error` is not taken for an error message. Broken
    // JSON gives none as well, rather than an error of its own.
    EXPECT_EQ(parse_error_message(R"({"type":"error","message":"worse"})"), std::nullopt);
    EXPECT_EQ(parse_error_message("{"), std::nullopt);

    // The parser keeps the spaces around the text; finals are trimmed later, in the accumulator. A
    // missing is_final reads as false and the integer 1 is accepted as a confidence. A message
    // without a channel, or with a transcript that is not a string, gives nothing.
    auto parsed = parse_transcript_message(
        R"({"channel":{"alternatives":[{"transcript":" hi ","confidence":1}]},"speech_final":true})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->transcript, " hi ");
    EXPECT_EQ(parsed->confidence, 1.0);
    EXPECT_FALSE(parsed->is_final);
    EXPECT_TRUE(parsed->speech_final);
    EXPECT_FALSE(parse_transcript_message(R"({"type":"Metadata","request_id":"r"})"));
    EXPECT_FALSE(parse_transcript_message(R"({"channel":{"alternatives":[{"transcript":5}]}})"));
}

TEST(DeepgramAccumulator, FinalsJoinAndInterimsStandIn) {
    using M = DeepgramTranscriptMessage;
    struct Case {
        const char* name;
        std::vector<M> messages;
        std::optional<std::string> transcript;  // none: no transcript
        std::optional<double> confidence;
    };
    // Either of the two flags makes a message a final, so `b` counts through the second alone.
    // Finals are trimmed and joined with one space. The mean covers only finals that carry a
    // confidence, so 0.9 and none give 0.9, not 0.45, and a blank final drops out together with
    // its confidence.
    const Case cases[] = {
        {"finals over interims",
         {{"hello", 0.5, false, false}, {" hello world ", 0.9, true, false}, {"again", std::nullopt, true, false}},
         "hello world again",
         0.9},
        {"mean of the finals' confidences", {{"a", 0.8, true, false}, {"b", 0.6, false, true}}, "a b", (0.8 + 0.6) / 2},
        {"the last non-blank interim, untrimmed",
         {{"he", 0.1, false, false}, {" hello ", 0.4, false, false}, {"   ", 0.9, false, false}},
         " hello ",
         0.4},
        {"blank final ignored", {{" ", 0.9, true, false}, {"x", std::nullopt, true, false}}, "x", std::nullopt},
        {"nothing usable", {{"", 0.9, true, false}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh accumulator, since finals and the latest interim are kept from
        // one message to the next.
        TranscriptAccumulator accumulator;
        for (const auto& m : c.messages) ASSERT_TRUE(accumulator.ingest(m).ok()) << c.name;
        auto result = accumulator.into_result(42);
        if (!c.transcript) {
            EXPECT_EQ(result.error(), "Deepgram returned no transcript") << c.name;
            continue;
        }
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(result->transcript, *c.transcript) << c.name;
        EXPECT_EQ(result->confidence, c.confidence) << c.name;
        EXPECT_EQ(result->audio_bytes, 42u);
    }
}

TEST(DeepgramAccumulator, HoldsNoMoreTranscriptThanATurnGives) {
    const std::string bound_error = "Deepgram sent more than 65536 bytes of transcript for one turn";
    TranscriptAccumulator finals;
    // With the joining space each final takes 1,000 bytes. 65 of them make 64,999, as the first
    // has no space before it; the 66th would make 65,999, past the limit of 65,536.
    const std::string sentence(999, 's');
    std::size_t taken = 0;
    while (finals.ingest({sentence, 0.5, true, false}).ok()) ++taken;
    EXPECT_EQ(taken, 65u) << "65 finals and their spaces fit in 64 KiB, the 66th does not";
    // A refused final leaves the accumulator as it was: the next one is refused in the same way,
    // and into_result still returns the 65 that were taken.
    EXPECT_EQ(finals.ingest({sentence, 0.5, true, false}).error(), bound_error);
    EXPECT_EQ(finals.into_result(1)->transcript.size(), 65u * 1000 - 1);

    // Interims are measured one at a time. Two of 60,000 bytes would pass the limit if they were
    // added up, yet both are accepted, while a single one of 70,000 is too long by itself.
    TranscriptAccumulator interims;
    EXPECT_TRUE(interims.ingest({std::string(60'000, 'i'), std::nullopt, false, false}).ok());
    EXPECT_TRUE(interims.ingest({std::string(60'000, 'j'), std::nullopt, false, false}).ok()) << "an interim replaces";
    EXPECT_EQ(interims.ingest({std::string(70'000, 'k'), std::nullopt, false, false}).error(), bound_error);
}

// A peer that sends finals as fast as they are read: the call ends at the
// bound instead of keeping every final until the window closes.
TEST(DeepgramStream, AFloodOfFinalsEndsAtTheBound) {
    // 2,000 finals of 100 bytes come to about three times the limit. With the spaces between them
    // the 649th crosses it, as 649 * 101 - 1 is 65,548.
    FakeActions flood;
    for (int i = 0; i < 2'000; ++i)
        flood.push_back(FakeAction::send(deepgram_result(std::string(100, 'f'), 0.9, true)));
    FakeDeepgramListen fake(flood);
    auto result = transcribe(fake, std::string(3200, '\0'));
    EXPECT_EQ(result.ok() ? "a transcript" : result.error(),
              "Deepgram sent more than 65536 bytes of transcript for one turn");
}

TEST(DeepgramStream, SendsTheAudioThenCloseStreamAndCollectsUntilTheEnd) {
    // The finals push out the interim, the Metadata message is passed over, and the final without
    // a confidence leaves the mean at 0.9. The close frame then ends the collecting, long before
    // the 60 s window would.
    FakeDeepgramListen fake(
        {FakeAction::send(deepgram_result("hello", 0.5, false)), FakeAction::send(R"({"type":"Metadata"})"),
         FakeAction::send(deepgram_result(" hello world ", 0.9, true)),
         FakeAction::send(deepgram_result("again", std::nullopt, true)), FakeAction::close(1000, "done")});
    const std::string audio(64'000, '\x11');
    auto result = transcribe(fake, audio, "dg-key");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->transcript, "hello world again");
    EXPECT_EQ(result->confidence, 0.9);
    EXPECT_EQ(result->audio_bytes, audio.size());
    EXPECT_EQ(json::dump(to_json(*result)),
              R"({"transcript":"hello world again","confidence":0.9,"audioBytes":64000})");

    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
    const auto requests = fake.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1");
    EXPECT_EQ(requests[0].header("Authorization"), "Token dg-key");
    const auto arrivals = fake.arrivals();
    // At least two, because the end of the connection may be recorded as one more arrival. The
    // order matters: CloseStream tells Deepgram that no more audio follows, so the audio, here one
    // binary frame, has to come first.
    ASSERT_GE(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].frame.kind, testkit::WsFrame::Kind::binary);
    EXPECT_EQ(arrivals[0].frame.data, audio);
    EXPECT_EQ(arrivals[1].frame.data, R"({"type":"CloseStream"})");
}

TEST(DeepgramStream, EndsAtTheDeadlineOrAtAProviderError) {
    struct Case {
        const char* name;
        FakeActions results;
        // The transcript of a call that succeeds or the error text of one that fails, so a single
        // comparison serves both.
        std::string outcome;
        bool ends_when_the_window_closes = false;
    };
    // Collected text survives a closing window and a proper close frame, but not an error: `kept?`
    // is lost once the provider reports one. A reset without a close frame is a failure too, while
    // a drop after that frame still gives `all of it`.
    const Case cases[] = {
        {"silence until the deadline", {}, "Deepgram returned no transcript", true},
        {"an interim, then silence", {FakeAction::send(deepgram_result(" so far", 0.3, false))}, " so far", true},
        {"an error after a final",
         {FakeAction::send(deepgram_result("kept?", 0.9, true)),
          FakeAction::send(R"({"type":"Error","description":"bad","message":"worse"})")},
         "Deepgram returned an error: bad"},
        {"the provider resets",
         {FakeAction::reset()},
         "failed to read Deepgram message: connection reset without closing handshake"},
        // Many servers drop the connection right after their close frame.
        {"results, a close frame and an immediate drop",
         {FakeAction::send(deepgram_result("all", 0.8, true)), FakeAction::send(deepgram_result("of it", 0.6, true)),
          FakeAction::close_and_drop(1000, "")},
         "all of it"},
    };
    for (const auto& c : cases) {
        FakeDeepgramListen fake(c.results);
        const auto timings = c.ends_when_the_window_closes ? window_closing_timings() : test_timings();
        auto result = transcribe(fake, std::string(3200, '\0'), "dg-key", timings);
        EXPECT_EQ(result.ok() ? result->transcript : result.error(), c.outcome) << c.name;
    }
}

// A provider that stops reading: the audio's send gives up at its timeout
// and the call ends with that, instead of waiting for ever.
TEST(DeepgramStream, AProviderThatStopsReadingEndsTheCall) {
    // Declared before the peer, whose session refers to it, so that it is destroyed after the
    // peer. Setting it once the call is back releases the session; the 60 s is only an upper
    // limit.
    std::atomic<bool> done{false};
    testkit::HostilePeer peer([&](testkit::HostilePeer::Session& s) { s.hold_until(done, 60s); });
    DeepgramTimings timings = test_timings();
    timings.socket_limits.send_timeout = 300ms;
    // More than the socket buffers of both ends hold.
    std::string audio(48 * 1024 * 1024, '\x01');
    auto result = testkit::run([&] {
        return transcribe_pcm(peer.base_url(), "dg-key", std::move(audio), std::nullopt, std::nullopt, timings);
    });
    done = true;
    EXPECT_EQ(result.ok() ? "a transcript" : result.error(), "failed to send audio to Deepgram: send timed out");
}

TEST(DeepgramCommands, CapturedAudioAndProbe) {
    FakeDeepgramListen fake({FakeAction::send(deepgram_result("fine", 0.7, true)), FakeAction::close(1000, "")});
    auto run_captured = [&](std::string key, Result<std::string> capture) {
        return testkit::run([&] {
            return transcribe_captured_audio(fake.base_url(), {key, std::nullopt, std::nullopt}, capture,
                                             test_timings());
        });
    };
    // A blank key, a failed capture and an empty capture are each turned down before a connection
    // is opened, which the count of zero confirms. The capture's own error text comes through
    // unchanged.
    EXPECT_EQ(run_captured(" ", std::string("ab")).error(), "Deepgram API key cannot be empty");
    EXPECT_EQ(run_captured("k", fail("audio capture lock poisoned")).error(), "audio capture lock poisoned");
    EXPECT_EQ(run_captured("k", std::string()).error(), "no captured audio is available");
    EXPECT_EQ(fake.server.connections(), 0u);
    EXPECT_EQ(run_captured("k", std::string("abcd"))->transcript, "fine");

    FakeDeepgramListen probed;
    auto probe = [&](DeepgramProbeRequest request) {
        return testkit::run([&] { return test_deepgram_stream(probed.base_url(), request, test_timings()); });
    };
    EXPECT_EQ(probe({"\t", std::nullopt, std::nullopt}).error(), "Deepgram API key cannot be empty");
    auto connected = probe({"k", std::nullopt, "de"});
    ASSERT_TRUE(connected.ok()) << connected.error();
    EXPECT_EQ(
        json::dump(to_json(*connected)),
        R"({"url":")" + probed.server.ws_url() +
            R"(/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1&language=de","connected":true})");
    // The server sees the end of the session in its own time, so arrivals are read only after
    // that. One arrival at most leaves no room for audio followed by CloseStream: the probe
    // connects and leaves.
    ASSERT_TRUE(stt::testing::eventually([&] { return probed.session_ended(); }));
    EXPECT_TRUE(probed.arrivals().size() <= 1u);  // at most the end of the connection
    // Without a language the empty URL is passed on unparsed, so the failure appears when the
    // request is built. The key in the next check is not blank, but it ends in a control character
    // that a header value cannot hold.
    EXPECT_EQ(probe({"k", "", std::nullopt}).error().rfind("failed to build Deepgram request: ", 0), 0u);
    EXPECT_EQ(probe({"k\x7f", std::nullopt, std::nullopt}).error(),
              "failed to build Deepgram auth header: failed to parse header value");

    testkit::TestServer silent({.silent = true});
    auto timings = test_timings();
    // The server does not answer, so connect_timeout alone decides when this call ends; at the
    // usual 60 s the test would wait that long.
    timings.connect_timeout = 200ms;
    auto timed_out = testkit::run([&] {
        return test_deepgram_stream(silent.base_url(), {"k", std::nullopt, std::nullopt}, timings);
    });
    EXPECT_EQ(timed_out.error(), "timed out connecting to Deepgram");
}

}  // namespace
}  // namespace orvane::stt::deepgram
