#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "audio/broadcast.hpp"
#include "stt/elevenlabs_live.hpp"
#include "stt/live_session.hpp"
#include "stt/openai_live.hpp"
#include "tests/stt/live_rig.hpp"
#include "tests/stt/realtime_fakes.hpp"

namespace orvane::stt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using stt::testing::FakeAction;
using stt::testing::FakeActions;
using stt::testing::get_within;
using stt::testing::launch;
using stt::testing::LiveRig;
using stt::testing::ramp;

enum class Kind { tick, chunk, message };

Kind kind_of(const LiveEvent& event) {
    if (std::holds_alternative<TickEvent>(event)) return Kind::tick;
    if (std::holds_alternative<audio::ChunkMessage>(event)) return Kind::chunk;
    return Kind::message;
}

// Draws `count` events with every source ready: ticks always due, chunks
// and (when `messages`) provider messages queued well beyond `count`.
std::vector<Kind> draw(std::uint32_t seed, int count, bool messages) {
    testkit::TestServer server;
    std::atomic<bool> handler_done{false};
    server.on_websocket("/", [&](testkit::WsSession& session) {
        for (int i = 0; messages && i < count; ++i) session.send_text("m" + std::to_string(i));
        handler_done = true;
        session.receive(30s);
    });
    auto broadcast = std::make_shared<audio::ChunkBroadcast>();
    auto subscription = broadcast->subscribe();
    std::vector<std::int16_t> chunk{1, 2, 3};
    for (int i = 0; i < count; ++i) broadcast->send(chunk);
    auto kinds = stt::testing::run_call([&]() -> awaitable<std::vector<Kind>> {
        // Dropped inside the loop, which its wake-up descriptor belongs to.
        audio::Subscription chunks = std::move(subscription).value();
        const std::string url = server.ws_url() + "/";
        auto connecting = net::connect(url, {}, 60s);
        auto socket = co_await std::move(connecting);
        auto starting = MessageFeed::start(std::move(socket.value()));
        auto feed = co_await std::move(starting);
        // Until the queue of messages is full.
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer pause(executor);
        const auto give_up = LiveClock::now() + 30s;
        while (messages && feed->waiting() < 60 && LiveClock::now() < give_up) {
            pause.expires_after(2ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        if (messages) EXPECT_GE(feed->waiting(), 60u);
        SourceSelector selector(*feed, seed);
        selector.start_ticks(0ms);
        std::vector<Kind> kinds;
        for (int i = 0; i < count; ++i) {
            auto event = co_await selector.next(chunks);
            kinds.push_back(kind_of(event));
        }
        co_return kinds;
    });
    // The server may not stop while its handler is still sending.
    EXPECT_TRUE(stt::testing::eventually([&] { return handler_done.load(); }));
    return kinds;
}

TEST(SourceSelection, PicksAtRandomAmongReadySources) {
    const auto kinds = draw(11, 150, true);
    for (Kind kind : {Kind::tick, Kind::chunk, Kind::message})
        EXPECT_GE(std::count(kinds.begin(), kinds.end(), kind), 20) << static_cast<int>(kind);
}

TEST(SourceSelection, TheSeedFixesTheChoices) {
    const auto first = draw(5, 60, false);
    EXPECT_EQ(draw(5, 60, false), first);
    EXPECT_NE(draw(6, 60, false), first);
}

TEST(SourceSelection, WaitsForTheFirstSourceThatBecomesReady) {
    testkit::TestServer server;
    server.on_websocket("/", [&](testkit::WsSession& session) {
        session.receive(30s);  // "go"
        session.send_text("late");
        session.receive(30s);  // until the client is gone, so no end comes before its deadline
    });
    auto broadcast = std::make_shared<audio::ChunkBroadcast>();
    auto kinds = testkit::run([&]() -> awaitable<std::vector<std::string>> {
        // Made and dropped inside the loop: its wake-up descriptor belongs to
        // the loop's reactor, which is gone once run() returns.
        auto subscription = broadcast->subscribe();
        const std::string url = server.ws_url() + "/";
        auto connecting = net::connect(url, {}, 60s);
        auto socket = co_await std::move(connecting);
        auto starting = MessageFeed::start(std::move(socket.value()));
        auto feed = co_await std::move(starting);
        SourceSelector selector(*feed, 1);
        selector.start_ticks(10'000ms);
        std::vector<std::string> seen;
        auto tick = co_await selector.next(subscription.value());  // the first tick comes at once
        seen.push_back(kind_of(tick) == Kind::tick ? "tick" : "other");
        std::thread sender([&] { broadcast->send(std::vector<std::int16_t>{7}); });
        auto chunk = co_await selector.next(subscription.value());
        sender.join();
        seen.push_back(kind_of(chunk) == Kind::chunk ? "chunk" : "other");
        auto sending = feed->send_text("go");
        auto go = co_await std::move(sending);
        EXPECT_TRUE(go.ok());
        auto message = co_await selector.next(subscription.value());
        const auto* text = std::get_if<net::WsText>(&std::get<Result<net::WsMessage>>(message).value());
        seen.push_back(text ? text->data : "other");
        auto until = co_await selector.next_message_until(LiveClock::now() + 30ms);
        seen.push_back(until ? "message" : "deadline");
        co_return seen;
    });
    EXPECT_EQ(kinds, (std::vector<std::string>{"tick", "chunk", "late", "deadline"}));
}

TEST(TextHelpers, EndsWithWhiteSpace) {
    EXPECT_FALSE(ends_with_white_space(""));
    EXPECT_TRUE(ends_with_white_space("a "));
    EXPECT_TRUE(ends_with_white_space("a\u3000"));
    EXPECT_TRUE(ends_with_white_space("\n"));
    EXPECT_FALSE(ends_with_white_space(" a"));
}

// The grace runs from the first tick that saw capture off; capture coming
// back on, even briefly, makes the next stop wait the whole grace again.
TEST(CaptureStopGrace, RunsFromTheFirstStopAndStartsOverWhenCaptureResumes) {
    const LiveClock::time_point t0{};
    struct Tick {
        bool capturing;
        std::chrono::milliseconds at;
        bool over;
    };
    const std::vector<Tick> ticks = {
        {true, 0ms, false},    {false, 10ms, false},  {false, 159ms, false}, {false, 160ms, true}, {true, 170ms, false},
        {false, 200ms, false}, {false, 349ms, false}, {false, 350ms, true},  {false, 900ms, true},
    };
    CaptureStop stop;
    for (const Tick& tick : ticks)
        EXPECT_EQ(stop.grace_over(tick.capturing, t0 + tick.at, 150ms), tick.over) << "at " << tick.at.count() << " ms";
}

// Chunks captured while a long capture is being sent reach the provider
// once each, after it, and nothing captured is lost.
class CaptureContinuity : public ::testing::Test {
protected:
    // Captures 30 s, starts the call, and keeps capturing from another
    // thread until the provider has had the snapshot and `more` chunks.
    template <class Fake, class Start>
    void capture_during(Fake& fake, Start start, std::function<std::size_t()> messages_seen) {
        rig.capture(true);
        rig.push(ramp(480'000));
        auto call = start();
        // At a microphone's pace (320 samples every 20 ms): a faster feed
        // outruns the broadcast's 256 slots while the snapshot is still being
        // sent on a slow build, and lagged chunks are dropped by design.
        stt::testing::Feeder feeder(rig, 20ms);
        ASSERT_TRUE(fake.wait_until([&] { return messages_seen() >= 40 && feeder.pushed() > 40; }, 60s));
        feeder.stop();
        rig.capture(false);
        auto result = get_within(call);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->audio_bytes, rig.captured_bytes().size());
    }

    LiveRig rig;
};

TEST_F(CaptureContinuity, ElevenLabsReceivesEverySampleOnce) {
    stt::testing::ElevenLabsScript script;
    script.on_commit = {FakeAction::send(stt::testing::elevenlabs_committed("ok"))};
    stt::testing::FakeElevenLabsRealtime fake(script);
    const elevenlabs::ElevenLabsSttRequest request{"k", std::nullopt, std::nullopt, std::nullopt};
    capture_during(
        fake,
        [&] {
            return launch(
                [&] { return elevenlabs::transcribe_live_audio(rig.app, rig.state, request, fake.base_url()); });
        },
        [&] { return fake.chunks().size(); });
    std::string streamed;
    for (const auto& chunk : fake.chunks()) streamed += chunk.pcm;
    EXPECT_EQ(streamed, rig.captured_bytes());
}

TEST_F(CaptureContinuity, OpenAiReceivesEverySampleOnce) {
    stt::testing::FakeOpenAiRealtime fake(
        [](std::size_t) { return FakeActions{FakeAction::send(stt::testing::openai_completed("A", "ok"))}; });
    const openai::OpenAiRealtimeSttRequest request{"k", std::nullopt, std::nullopt, std::nullopt, 3000, std::nullopt};
    capture_during(
        fake,
        [&] {
            return launch([&] { return openai::transcribe_live_audio(rig.app, rig.state, request, fake.base_url()); });
        },
        [&] { return fake.appends().size(); });

    // Each append is one piece of the capture resampled by itself: m output
    // samples come from n = ceil(2m / 3) input samples.
    const std::string captured = rig.captured_bytes();
    std::size_t offset = 0;
    const auto appends = fake.appends();
    for (std::size_t i = 0; i < appends.size(); ++i) {
        const std::size_t m = appends[i].pcm_24khz.size() / 2;
        const std::size_t n = (2 * m + 2) / 3;
        ASSERT_LE(offset + 2 * n, captured.size()) << "append " << i;
        const std::string piece = captured.substr(offset, 2 * n);
        ASSERT_EQ(appends[i].pcm_24khz, openai::resample_pcm16_mono(piece, 16000, 24000).value()) << "append " << i;
        offset += 2 * n;
    }
    EXPECT_EQ(offset, captured.size());
}

}  // namespace
}  // namespace orvane::stt
