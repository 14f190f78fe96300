// The synthesised audio crosses to the page as a JSON array of byte values;
// this measures writing a 1 MiB result.
#include <benchmark/benchmark.h>

#include <random>

#include "tts/audio_result.hpp"

namespace {

void BM_AudioResultOneMebibyte(benchmark::State& state) {
    std::string audio(1 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : audio) c = static_cast<char>(random() & 0xFF);
    for (auto _ : state) {
        auto result = orvane::tts::audio_result("audio/mpeg", audio);
        benchmark::DoNotOptimize(result.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(audio.size()));
}
BENCHMARK(BM_AudioResultOneMebibyte)->Unit(benchmark::kMillisecond);

}  // namespace
