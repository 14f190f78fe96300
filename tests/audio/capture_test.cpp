// The microphone commands and services over the scripted sound card.
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace orvane::audio::testing {
namespace {

using namespace std::chrono_literals;

// Ramps carry running values, so ten samples from 1 followed by five from 11 must read back as
// ramp(15, 1). The values as well as the counts then show that the 100 samples before the press
// and the 7 after the release stayed out of the turn.
TEST(AudioCapture, PushToTalkEdgesDecideWhatTheTurnHolds) {
    Rig rig;
    rig.start();
    rig.feed(ramp(100));  // capture off: pre-roll only
    EXPECT_EQ(rig.ptt(true).captured_samples, 0u);
    rig.feed(ramp(10, 1));
    // A second down is no rising edge, so it leaves the buffer alone. Later tests rely on this and
    // call ptt(true) during a turn just to read the status.
    EXPECT_EQ(rig.ptt(true).captured_samples, 10u) << "a repeated down keeps the turn";
    rig.feed(ramp(5, 11));
    EXPECT_EQ(rig.ptt(false).captured_samples, 15u) << "a release keeps the turn";
    rig.feed(ramp(7));
    EXPECT_EQ(rig.captured(), ramp(15, 1)) << "nothing is captured while up";
    EXPECT_EQ(rig.ptt(true).captured_samples, 0u) << "the next press starts a new turn";
}

// Seeding copies the tail of the pre-roll into the new turn. At 16000 samples a second, half a
// second is 8000 samples, so of the values 0 to 15999 the turn opens with 8000 to 15999.
TEST(AudioCapture, SeedingStartsTheTurnWithTheLastHalfSecond) {
    Rig rig;
    rig.start();
    for (int i = 0; i < 100; ++i) rig.feed(ramp(160, i * 160));  // one second
    auto status = rig.ptt(true, true);
    EXPECT_EQ(status.captured_samples, 8000u);
    rig.feed(ramp(160, 16000));
    // The live chunk starts at 16000, right after the last seeded sample, so 8000 + 160 samples
    // form one run with no seam.
    EXPECT_EQ(rig.captured(), ramp(8160, 8000));

    // Not a rising edge: nothing is copied.
    EXPECT_EQ(rig.ptt(true, true).captured_samples, 8160u);
}

// A subscription sees what is fed after it was made, and of that just what arrives between a press
// and a release.
TEST(AudioCapture, BroadcastCarriesOnlyLaterChunksWhileCaptureIsOn) {
    Rig rig;
    rig.start();
    rig.ptt(true);
    rig.feed(ramp(4));
    auto subscription = subscribe_capture_chunks(rig.state);
    ASSERT_TRUE(subscription.ok());
    EXPECT_EQ(subscription->try_receive().kind, ChunkMessage::Kind::empty) << "earlier chunks are not replayed";

    rig.ptt(false);
    rig.feed(ramp(4));
    EXPECT_EQ(subscription->try_receive().kind, ChunkMessage::Kind::empty) << "nothing goes out while capture is off";

    rig.ptt(true);
    // An empty vector still goes through the whole feed path, so a receiver has to tell "no
    // message" from "a message without samples" by the kind and not by the sample count.
    rig.feed(std::vector<std::int16_t>{});
    auto empty_chunk = subscription->try_receive();
    EXPECT_EQ(empty_chunk.kind, ChunkMessage::Kind::chunk) << "an empty buffer is still a chunk";
    EXPECT_TRUE(empty_chunk.samples.empty());
}

// Each chunk holds its own index as its one sample, so the received values show exactly which
// chunks were dropped.
TEST(AudioCapture, LaggingSubscriberIsToldHowManyItMissed) {
    Rig rig;
    rig.start();
    rig.ptt(true);
    auto subscription = subscribe_capture_chunks(rig.state);
    ASSERT_TRUE(subscription.ok());
    for (int i = 0; i < 300; ++i) rig.feed(std::vector<std::int16_t>{static_cast<std::int16_t>(i)});

    // The loss is reported before any chunk that survived. Of 300 chunks the newest 256 are kept,
    // so 300 - 256 = 44 are missed and reading goes on at index 44.
    auto lag = subscription->try_receive();
    ASSERT_EQ(lag.kind, ChunkMessage::Kind::lagged);
    EXPECT_EQ(lag.missed, 44u);
    for (int i = 44; i < 300; ++i) {
        auto message = subscription->try_receive();
        ASSERT_EQ(message.kind, ChunkMessage::Kind::chunk);
        ASSERT_EQ(message.samples, std::vector<std::int16_t>{static_cast<std::int16_t>(i)});
    }
    EXPECT_EQ(subscription->try_receive().kind, ChunkMessage::Kind::empty);
}

// Receiving is raced against a 1 ms timer again and again, so a receive is often cancelled while
// waiting. A cancelled receive must not take a chunk with it, or the ramp would show a gap.
TEST(AudioCapture, CoroutineReceivesChunksRacedAgainstATimer) {
    using namespace boost::asio::experimental::awaitable_operators;
    Rig rig;
    // The counter n lives in the closure, so successive buffers continue the ramp: 0 to 159, then
    // 160 to 319, and so on. It is set before start so that the stream's first buffer already
    // comes from it.
    rig.backend->script.feed_i16 = [n = 0]() mutable { return ramp(160, 160 * n++); };
    rig.start();
    rig.ptt(true);
    auto snapshot = snapshot_and_subscribe(rig.state);
    ASSERT_TRUE(snapshot.ok());

    std::vector<std::int16_t> received;
    int timer_wins = 0;
    bool closed = false;
    boost::asio::co_spawn(
        rig.io,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
            // 3200 samples are 20 chunks of 160. A closed subscription also ends the loop, since
            // no more chunks would come to reach that count.
            while (received.size() < 3200 && !closed) {
                tick.expires_after(1ms);
                // The || operator finishes with the first of the two operations and cancels the
                // other. Its result is a variant whose index tells the winner: 0 for the message,
                // 1 for the timer.
                auto which =
                    co_await (snapshot->subscription.async_receive() || tick.async_wait(boost::asio::use_awaitable));
                if (which.index() == 1) {
                    ++timer_wins;
                    continue;
                }
                auto& message = std::get<0>(which);
                // A lagged message adds no samples, so a loss shows up as a jump in the ramp check
                // at the end.
                if (message.is_chunk()) received.insert(received.end(), message.samples.begin(), message.samples.end());
                closed = message.kind == ChunkMessage::Kind::closed;
            }
        },
        boost::asio::detached);
    // The time limit keeps the test from hanging when chunks stop coming; the size check then
    // fails instead.
    rig.io.run_for(10s);
    ASSERT_GE(received.size(), 3200u);
    // Consecutive samples of the fake's ramp, with nothing lost or repeated.
    for (std::size_t i = 1; i < received.size(); ++i) ASSERT_EQ((received[i - 1] + 1) % 30000, received[i]) << i;
}

// A device buffer whose every sample is `amplitude`: its level is its own.
std::vector<std::int16_t> steady(std::int16_t amplitude) { return std::vector<std::int16_t>(16, amplitude); }

// Time is set by hand on the backend's clock, so the 16 ms limit is tested to the millisecond
// without sleeping.
TEST(AudioCapture, LevelEventsAtMostEvery16MillisecondsAndOnlyForANewLevel) {
    Rig rig;
    rig.start();
    const auto t0 = rig.backend->now();
    struct Buffer {
        int at_ms;
        std::int16_t amplitude;
    };
    // The first buffer after start always sends; a level the page already
    // has (a silent microphone's zeros) is not sent again, however late,
    // while one held back by the 16 ms is sent once that time has passed.
    const Buffer buffers[] = {{0, 100},  {10, 200}, {15, 300}, {16, 400}, {20, 500}, {31, 600}, {32, 700},
                              {100, 800}, {101, 900}, {200, 900}, {300, 900}, {301, 0}, {400, 0}, {500, 1}};
    // Holds the running total of events after each buffer, so a step up in the expected list marks
    // a buffer that sent one.
    std::vector<std::size_t> sent_after;
    for (const auto& buffer : buffers) {
        rig.backend->set_now(t0 + std::chrono::milliseconds(buffer.at_ms));
        rig.feed(steady(buffer.amplitude));
        sent_after.push_back(rig.level_events());
    }
    // The limit counts from the last event sent, not from the last buffer: after the send at 16
    // ms, the buffer at 31 ms is 15 ms later and held back, while the one at 32 ms goes out. Level
    // 900 is held back at 101 ms, sent at 200 ms and skipped at 300 ms because the page has it by
    // then.
    EXPECT_EQ(sent_after, (std::vector<std::size_t>{1, 1, 1, 2, 2, 2, 3, 4, 4, 5, 5, 6, 6, 7}));

    // A new stream starts its own limit 100 ms in the past, and sends its
    // first level even when it is the old stream's last.
    rig.start();
    // Amplitude 1 was also the last level of the old stream and the clock has not moved since, so
    // this event depends on the new stream starting with fresh limits.
    rig.feed(steady(1));
    EXPECT_EQ(rig.level_events(), 8u);
}

// 121 seconds are fed into a buffer that holds 120 x 16000 = 1,920,000 samples, so exactly the
// first second falls out and the rest begins at ramp position 16000.
TEST(AudioCapture, CaptureKeepsTheNewest120Seconds) {
    Rig rig;
    rig.start();
    rig.ptt(true);
    for (int second = 0; second < 121; ++second) rig.feed(ramp(16000, second * 16000));
    // The key is already down, so this call just reads the count. The seed argument is left out,
    // which must be accepted as well.
    auto status = push_to_talk(rig.state, true, std::nullopt);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->captured_samples, 1'920'000u);
    EXPECT_EQ(rig.captured(), ramp(1'920'000, 16000));
}

// All 65536 values of a 16-bit sample go through the JSON text and a separate parser, covering the
// sign, each digit count and both extremes.
TEST(AudioCapture, CapturedAudioJsonWritesEverySampleValueExactly) {
    Rig rig;
    std::vector<std::int16_t> every_value;
    // The loop variable is an int because a 16-bit one could never pass 32767 and end the loop.
    for (int v = -32768; v <= 32767; ++v) every_value.push_back(static_cast<std::int16_t>(v));
    {
        // The guard sits in its own block so that the state lock is released before
        // get_captured_audio takes it.
        auto guard = rig.state.inner().lock();
        append_limited(guard.value()->captured, every_value);
    }
    auto record = get_captured_audio(rig.state);
    ASSERT_TRUE(record.ok());
    const auto parsed = nlohmann::json::parse(record->text);
    ASSERT_EQ(parsed["samples"].size(), every_value.size());
    for (std::size_t i = 0; i < every_value.size(); ++i) ASSERT_EQ(parsed["samples"][i].get<int>(), every_value[i]);
}

// Each case breaks a different step of opening a stream, from finding the device to starting
// playback. Whichever step fails, the error must name it and the stream already running, with its
// turn, must stay as it was.
TEST(AudioCapture, StartListeningFailuresChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(FakeScript&)> script;
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        {"no device", [](FakeScript& s) { s.has_device = false; }, "no default input device found"},
        {"config", [](FakeScript& s) { s.config = fail("device busy"); }, "failed to read default input config: device busy"},
        {"format", [](FakeScript& s) { s.config = InputConfig{16000, 1, SampleFormat::other, "I32"}; },
         "unsupported input sample format: I32"},
        {"build", [](FakeScript& s) { s.build_error = "invalid channel count"; }, "failed to build input stream: invalid channel count"},
        {"start", [](FakeScript& s) { s.play_error = "device unavailable"; }, "failed to start input stream: device unavailable"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start();
        rig.ptt(true);
        rig.feed(ramp(3));
        auto running = rig.backend->last_stream();
        // The script changes after the first start, so just the second start meets the failure.
        c.script(rig.backend->script);
        auto result = start_listening(rig.state, rig.app);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(running->playing()) << "the running stream survives";
        // Exactly one stream alive also means that a stream built before a failing play call was
        // released again.
        EXPECT_EQ(rig.backend->streams_alive(), 1);
        EXPECT_EQ(rig.captured().size(), 3u);
    }
}

// A second start swaps the stream but keeps the turn and the pressed key; stopping then ends both
// the stream and the press while the captured samples stay readable.
TEST(AudioCapture, RestartReplacesTheStreamAndKeepsTheBuffers) {
    Rig rig;
    rig.backend->script.config = InputConfig{48000, 2, SampleFormat::f32, "F32"};
    auto first = rig.start();
    EXPECT_EQ(first.sample_rate, 48000u);
    EXPECT_EQ(first.channels, 2u);
    rig.ptt(true);
    // 96 interleaved floats on two channels are 48 frames, 1 ms at 48 kHz. Mixed to mono and
    // brought down to 16 kHz they become 48 / 3 = 16 samples, the count expected below.
    rig.feed(std::vector<float>(96, 0.25f));
    auto old_stream = rig.backend->last_stream();
    auto second = rig.start();
    // The status gives the device's own rate, although the captured samples are stored at 16 kHz.
    EXPECT_EQ(second.sample_rate, 48000u);
    EXPECT_EQ(second.captured_samples, 16u);
    EXPECT_TRUE(second.push_to_talk_down);
    EXPECT_FALSE(old_stream->playing());
    EXPECT_EQ(rig.backend->streams_alive(), 1);

    auto stopped = stop_listening(rig.state);
    ASSERT_TRUE(stopped.ok());
    EXPECT_FALSE(stopped->listening);
    EXPECT_FALSE(stopped->push_to_talk_down);
    EXPECT_EQ(stopped->captured_samples, 16u);
    EXPECT_EQ(rig.backend->streams_alive(), 0);
    EXPECT_EQ(capture_is_enabled(rig.state).value(), false);
    EXPECT_FLOAT_EQ(get_recent_audio_level(rig.state).value(), 0.25f) << "the last level outlives the stream";
    EXPECT_TRUE(stop_listening(rig.state).ok()) << "stopping twice is no error";
}

// Replies are compared as exact text, so key order, key spelling and nulls are part of what the
// page relies on.
TEST(AudioCapture, CommandsAnswerWithThePageRecords) {
    Rig rig;
    EXPECT_EQ(rig.call("get_recent_audio_level")->text, R"({"rms":0})");
    EXPECT_EQ(rig.call("start_listening")->text,
              R"({"listening":true,"pushToTalkDown":false,"sampleRate":16000,"channels":1,"capturedSamples":0})");
    // The rate and channels are filled in by start_listening; a press answers null for both even
    // while a stream runs.
    EXPECT_EQ(rig.call("push_to_talk", {{"down", true}})->text,
              R"({"listening":true,"pushToTalkDown":true,"sampleRate":null,"channels":null,"capturedSamples":0})");
    rig.feed(std::vector<std::int16_t>{-2, 300, 7});
    EXPECT_EQ(rig.call("get_captured_audio")->text, R"({"sampleRate":16000,"channels":1,"samples":[-2,300,7]})");
    auto bytes = captured_pcm_le_bytes(rig.state);
    // Samples are written low byte first: -2 is 0xFFFE and gives FE FF, 300 is 0x012C and gives 2C
    // 01. The length 6 is passed because the last byte is zero, and a plain C string would end
    // before it.
    EXPECT_EQ(bytes.value(), std::string("\xFE\xFF\x2C\x01\x07\x00", 6));
    EXPECT_EQ(rig.call("clear_captured_audio")->text,
              R"({"listening":true,"pushToTalkDown":true,"sampleRate":null,"channels":null,"capturedSamples":0})");
    EXPECT_EQ(captured_pcm_le_bytes(rig.state).value(), "");
    EXPECT_EQ(rig.call("get_captured_audio")->text, R"({"sampleRate":16000,"channels":1,"samples":[]})");

    // From here on the arguments are wrong in different ways: a missing key, a wrong type, a
    // number outside 0 to 255 and a missing field. Each has its own wording.
    EXPECT_EQ(rig.call("push_to_talk", json::Value::object()).error(),
              "command push_to_talk missing required key down");
    EXPECT_EQ(rig.call("push_to_talk", {{"down", true}, {"seedPreRoll", 1}}).error(),
              "invalid args `seedPreRoll` for command `push_to_talk`: invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(
        rig.call("set_system_input_volume", {{"request", {{"volumePercent", 300}}}}).error(),
        "invalid args `request` for command `set_system_input_volume`: invalid value: integer `300`, expected u8");
    EXPECT_EQ(rig.call("set_system_input_volume", {{"request", json::Value::object()}}).error(),
              "invalid args `request` for command `set_system_input_volume`: missing field `volumePercent`");
}

// Stderr is compared as a whole, so an extra line fails the test just as a wrong one does.
TEST(AudioCapture, LogLinesNameTheDeviceAndThePress) {
    struct Case {
        const char* name;
        std::function<void(FakeScript&)> script;
        std::string line;
    };
    // The device name is quoted and escaped, so a quote, backslash or line break in it cannot
    // split the log line. An unreadable name is replaced and does not stop the start.
    const Case cases[] = {
        {"quoted name", [](FakeScript& s) { s.name = std::string("Mic \"A\"\\\n"); },
         "audio: starting input stream device=\"Mic \\\"A\\\"\\\\\\n\" sample_rate=16000 channels=1 "
         "sample_format=I16\n"},
        {"unreadable description", [](FakeScript& s) { s.name = fail("gone"); },
         "audio: starting input stream device=\"unknown input device\" sample_rate=16000 channels=1 "
         "sample_format=I16\n"},
        {"written before the format fails",
         [](FakeScript& s) {
             s.config = InputConfig{48000, 4, SampleFormat::other, "I24"};
         },
         "audio: starting input stream device=\"Fake Microphone\" sample_rate=48000 channels=4 sample_format=I24\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.script(rig.backend->script);
        ::testing::internal::CaptureStderr();
        (void)start_listening(rig.state, rig.app);
        // In the last case the start itself fails on the format, yet the line is there, because it
        // is written before the format is judged.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }

    Rig rig;
    rig.start();
    rig.ptt(true);
    // The first press happens before stderr is captured, so its own log line is not part of the
    // comparison.
    rig.feed(ramp(3));
    ::testing::internal::CaptureStderr();
    rig.ptt(true, true);  // not a rising edge: nothing copied, the seed still logged
    rig.ptt(false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "audio: push_to_talk down=true seed_pre_roll=true captured_samples=3\n"
              "audio: push_to_talk down=false seed_pre_roll=false captured_samples=3\n");
}

// Each lock has its own error text. The first block poisons the outer state lock, which stops
// every command listed; the second poisons the inner locks one at a time to show which calls
// depend on which.
TEST(AudioCapture, PoisonedLocksAreReportedByName) {
    {
        Rig rig;
        rig.state.inner().poison_for_test();
        for (const char* command : {"start_listening", "stop_listening", "clear_captured_audio", "get_captured_audio",
                                    "get_recent_audio_level"})
            EXPECT_EQ(rig.call(command).error(), "audio runtime state lock poisoned") << command;
        EXPECT_EQ(captured_pcm_le_bytes(rig.state).error(), "audio runtime state lock poisoned");
        EXPECT_EQ(subscribe_capture_chunks(rig.state).error(), "audio runtime state lock poisoned");
        EXPECT_EQ(capture_is_enabled(rig.state).error(), "audio runtime state lock poisoned");
    }
    {
        Rig rig;
        rig.start();
        // The state guard is a temporary that ends with this statement, so the next command can
        // take the state lock again.
        rig.state.inner().lock().value()->pre_roll->poison_for_test();
        EXPECT_EQ(push_to_talk(rig.state, true, true).error(), "audio pre-capture lock poisoned");
        EXPECT_FALSE(capture_is_enabled(rig.state).value()) << "a failed press leaves capture off";
        rig.feed(ramp(10));  // the callback skips the poisoned step and goes on
        rig.state.inner().lock().value()->captured->poison_for_test();
        // Without seeding the press does not touch the poisoned pre-roll, so it gets as far as the
        // capture buffer and reports that lock instead.
        EXPECT_EQ(push_to_talk(rig.state, true, false).error(), "audio capture lock poisoned");
        EXPECT_EQ(push_to_talk(rig.state, false, false)->captured_samples, 0u) << "length reads 0, no error";
        EXPECT_EQ(get_captured_audio(rig.state).error(), "audio capture lock poisoned");
        rig.state.inner().lock().value()->recent_rms->poison_for_test();
        EXPECT_EQ(rig.call("get_recent_audio_level").error(), "audio level lock poisoned");
    }
}

// Waits for what the stream watcher does on its own thread.
bool eventually(const std::function<bool()>& condition) {
    // This limit runs on the real clock, as the watcher is a real thread. It is far longer than
    // needed so that a slow machine does not fail the test; a condition that holds returns at
    // once.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The stall bound is long enough not to be crossed by chance, and the stall test passes it by
// moving the backend's clock 3 s. The other two are short so that the watcher reacts within
// milliseconds.
constexpr StreamWatchTimings kQuickWatch{.stall_bound = 2s, .check_interval = 1ms, .retry_limit = 8ms};
constexpr const char* kSilence = R"({"rms":0})";

// Losing the device has to read as silence at once, be announced to the page once, and end by
// itself with the same turn still open when a default input returns.
TEST(AudioCapture, AStreamThatEndsIsReopenedOnceThereIsADefaultInputAgain) {
    Rig rig(kQuickWatch);
    rig.start();
    rig.ptt(true);
    rig.feed(ramp(10, 100));
    // The device is taken away before the error is reported; otherwise the watcher could reopen
    // the stream before the checks on the lost state run.
    rig.backend->update_script([](FakeScript& s) { s.has_device = false; });
    rig.backend->last_stream()->report_error("the input stream stopped unexpectedly");

    EXPECT_FALSE(rig.ptt(true).listening) << "an ended stream is no listening";
    EXPECT_EQ(get_recent_audio_level(rig.state).value(), 0.0f) << "nor is its last level recent";
    EXPECT_EQ(rig.call("get_recent_audio_level")->text, R"({"rms":0,"microphoneLost":true})");
    EXPECT_TRUE(eventually([&] { return rig.backend->streams_alive() == 0; })) << "the ended stream is closed";
    EXPECT_TRUE(eventually([&] { return rig.level_events(kSilence) == 1; })) << "the page's level drops once";

    rig.backend->update_script([](FakeScript& s) { s.has_device = true; });
    // The new stream plays before the watcher has stored it in the state.
    ASSERT_TRUE(eventually([&] {
        // A stream that is alive and playing is not enough: the flag leaves the reply only once
        // the state holds the new stream, and buffers fed earlier could run ahead of that.
        return rig.backend->streams_alive() == 1 && rig.backend->last_stream()->playing() &&
               rig.call("get_recent_audio_level")->text.find("microphoneLost") == std::string::npos;
    }));
    rig.feed(ramp(5, 110));
    // The old stream delivered 100 to 109 and the new one 110 to 114, so the turn reads as one
    // ramp of 15 samples.
    EXPECT_EQ(rig.captured(), ramp(15, 100)) << "the turn goes on in the new stream";
    EXPECT_TRUE(rig.ptt(true).listening);
    EXPECT_GT(get_recent_audio_level(rig.state).value(), 0.0f);
    EXPECT_EQ(rig.call("get_recent_audio_level")->text.find("microphoneLost"), std::string::npos);
    // The count is still one, so the page was not told of silence again during the reopening.
    EXPECT_EQ(rig.level_events(kSilence), 1u);

    EXPECT_FALSE(stop_listening(rig.state)->listening);
}

// A stall differs from an ended stream: the watcher reports it lost but leaves it open, so a late
// buffer is enough to bring it back.
TEST(AudioCapture, AStreamThatStallsReadsAsLostUntilItDeliversAgain) {
    Rig rig(kQuickWatch);
    rig.start();
    rig.feed(ramp(10, 100));
    rig.backend->advance(3s);  // no buffer for longer than the stall bound
    EXPECT_FALSE(rig.ptt(false).listening);
    EXPECT_EQ(get_recent_audio_level(rig.state).value(), 0.0f);
    EXPECT_TRUE(eventually([&] { return rig.level_events(kSilence) == 1; }));

    rig.feed(ramp(10, 100));  // it goes on by itself: the same stream, never reopened
    EXPECT_TRUE(rig.ptt(false).listening);
    EXPECT_GT(get_recent_audio_level(rig.state).value(), 0.0f);
    // One stream built in total shows that the recovery came from the old stream and not from a
    // replacement.
    EXPECT_EQ(rig.backend->streams_built(), 1);
}

// Streams start and stop under a feeding device thread while a worker keeps
// taking snapshots and subscriptions; nothing may hang, and while streams
// follow one another each snapshot plus its chunks is one gapless run of
// the fake's ramp.
void stress(bool replace_while_running) {
    Rig rig;
    // The counter is shared by all streams of the test, so the ramp runs on across a stop and a
    // start. A run that spans two rounds must therefore still be gapless.
    std::atomic<int> next{0};
    rig.backend->script.feed_i16 = [&] { return ramp(32, next.fetch_add(32)); };
    rig.backend->script.feed_period = 50us;
    rig.ptt(true);

    std::atomic<bool> done{false};
    std::atomic<int> checked_runs{0};
    // A plain string is enough, since the worker alone writes it and the main thread reads it
    // after the join.
    std::string failure;
    std::thread worker([&] {
        while (!done) {
            auto snapshot = snapshot_and_subscribe(rig.state);
            if (!snapshot.ok()) {
                failure = snapshot.error();
                return;
            }
            std::vector<std::int16_t> run;
            const std::string& bytes = snapshot->pcm_le_bytes;
            // Rebuilds samples from low byte first pairs. The casts to unsigned keep a low byte
            // such as 0xFE from being sign-extended over the high byte.
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
                run.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                        (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
            // The number of polls is limited so that the worker soon takes a new snapshot, and
            // many of them fall close to a start or a stop.
            for (int polls = 0; polls < 200; ++polls) {
                auto message = snapshot->subscription.try_receive();
                // Missed chunks come after those already received, so the run up to here is still
                // whole and is checked as it stands.
                if (message.kind == ChunkMessage::Kind::lagged) break;
                if (message.is_chunk()) run.insert(run.end(), message.samples.begin(), message.samples.end());
                else std::this_thread::yield();
            }
            if (replace_while_running) continue;  // two streams overlap: order is theirs
            for (std::size_t i = 1; i < run.size(); ++i) {
                if ((run[i - 1] + 1) % 30000 != run[i]) {
                    failure = "gap or repeat at " + std::to_string(i);
                    return;
                }
            }
            ++checked_runs;
        }
    });
    for (int round = 0; round < 150; ++round) {
        ASSERT_TRUE(start_listening(rig.state, rig.app).ok());
        std::this_thread::sleep_for(200us);
        // Starting again without a stop puts a new stream in place while the old one is still
        // delivering, the case in which a wrong lock order would hang.
        if (replace_while_running) ASSERT_TRUE(start_listening(rig.state, rig.app).ok());
        ASSERT_TRUE(stop_listening(rig.state).ok());
        // Capture back on before the next stream, so no buffer misses the turn.
        rig.ptt(true);
    }
    // The flag ends the worker after its current pass, and the join makes its last writes visible
    // to the checks below.
    done = true;
    worker.join();
    EXPECT_EQ(failure, "");
    // Guards against passing without having checked anything. With replacement the worker skips
    // the order check, so no runs are counted there.
    if (!replace_while_running) EXPECT_GT(checked_runs.load(), 0);
    EXPECT_EQ(rig.backend->streams_alive(), 0);
}

TEST(AudioCapture, StartStopStressKeepsSnapshotAndChunksGapless) { stress(false); }
TEST(AudioCapture, ReplacingStreamsUnderStressNeverHangs) { stress(true); }

}  // namespace
}  // namespace orvane::audio::testing
