// Writing a full capture (1,920,000 samples) as the page's JSON record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/capture.hpp"
#include "audio/fake_backend.hpp"

namespace {

// Fills the capture directly under the state's lock, without a stream, then times only
// get_captured_audio and reports the size of its text.
void BM_CapturedAudioRecord(benchmark::State& bench) {
    orvane::audio::AudioRuntimeState state(std::make_shared<orvane::audio::FakeBackend>());
    std::vector<std::int16_t> samples(orvane::audio::kCaptureLimit);
    std::uint32_t seed = 12345;
    for (auto& sample : samples) {
        seed = seed * 1664525u + 1013904223u;
        // The high half is taken because the low bits of such a generator repeat quickly; the
        // first sample is 1337.
        sample = static_cast<std::int16_t>(seed >> 16);
    }
    {
        // The block ends the guard before the timed loop reads the same state.
        auto guard = state.inner().lock();
        orvane::audio::append_limited(guard.value()->captured, samples);
    }
    std::size_t bytes = 0;
    for (auto _ : bench) {
        auto record = orvane::audio::get_captured_audio(state);
        bytes = record.value().text.size();
        benchmark::DoNotOptimize(record);
    }
    bench.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CapturedAudioRecord)->Unit(benchmark::kMillisecond);

}  // namespace
