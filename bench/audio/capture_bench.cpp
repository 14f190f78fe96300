// One 10 ms device buffer through the whole callback (level, conversion,
// pre-roll, broadcast and capture), and the page's read of a full capture.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "audio/fake_backend.hpp"
#include "audio/module.hpp"

namespace orvane::audio {
namespace {

// Both benchmarks feed sample buffers by hand into the stream of a fake backend, with events and
// main-thread posts dropped. Listening starts first, then push-to-talk, and only then is the
// backend's last stream fetched and fed. The first times each delivery, and the second fills the
// capture untimed and times only the read.
class NullEvents : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};
class NullMain : public MainThread {
public:
    void post(std::function<void()>) override {}
};

// Member order matters: app is built from events, main and io, and state refers into app's own
// states, so each must be declared after what it uses.
struct Bench {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    NullEvents events;
    NullMain main;
    boost::asio::io_context io;
    AppHandle app{events, main, io};
    AudioRuntimeState& state = app.states().manage<AudioRuntimeState>(backend);
};

void DeviceBuffer48kStereoF32(benchmark::State& run) {
    Bench bench;
    bench.backend->script.config = InputConfig{48000, 2, SampleFormat::f32, "F32"};
    (void)start_listening(bench.state, bench.app);
    (void)push_to_talk(bench.state, true, std::nullopt);
    auto subscription = subscribe_capture_chunks(bench.state);  // a live listener, so the broadcast copies
    // 10 ms at 48000 Hz is 480 frames, and two channels make 960 floats.
    std::vector<float> buffer(960);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>((i * 37) % 200) / 200.0f - 0.5f;
    auto stream = bench.backend->last_stream();
    auto now = bench.backend->now();
    for (auto _ : run) {
        // The clock moves by exactly the buffer's length, and the chunk is received in the same
        // pass.
        now += std::chrono::milliseconds(10);
        stream->deliver(buffer, now);
        (void)subscription->try_receive();
    }
}
BENCHMARK(DeviceBuffer48kStereoF32)->Unit(benchmark::kMicrosecond);

void GetCapturedAudioFull120s(benchmark::State& run) {
    Bench bench;
    (void)start_listening(bench.state, bench.app);
    (void)push_to_talk(bench.state, true, std::nullopt);
    std::vector<std::int16_t> second(16000);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
    auto stream = bench.backend->last_stream();
    // 120 buffers of 16000 samples give 1,920,000 in all.
    for (int s = 0; s < 120; ++s) stream->deliver(second, bench.backend->now());
    std::size_t bytes = 0;
    for (auto _ : run) {
        auto json = get_captured_audio(bench.state);
        bytes = json->text.size();
        benchmark::DoNotOptimize(json);
    }
    run.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(GetCapturedAudioFull120s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::audio
