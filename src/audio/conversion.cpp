/*
 * Measures the loudness of one device buffer and turns it into mono 16-bit samples at the capture
 * rate. The two conversion steps run in order: down_mix fills a scratch vector, which
 * resample_by_picking then reads to fill the chunk. The level is taken separately from the raw
 * samples, before any rounding to 16 bits.
 */
#include "audio/conversion.hpp"

#include <algorithm>
#include <cmath>

namespace orvane::audio {

std::int16_t to_i16(float x) {
    // std::clamp passes a NaN through, and converting a NaN to an integer is undefined.
    if (std::isnan(x)) return 0;
    const float clamped = std::clamp(x, -1.0f, 1.0f);
    // Truncation toward zero, so -1.0 gives -32767 and 0.99999 gives 32766.
    return static_cast<std::int16_t>(clamped * 32767.0f);
}

template <class Sample>
float buffer_level(std::span<const Sample> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (const Sample s : samples) {
        const float v = level_value(s);
        if (std::isfinite(v)) sum += v * v;
    }
    // Skipped samples still count in the divisor: NaN and 1.0 give sqrt(1 / 2), about 0.71.
    const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    // Float samples may exceed 1, and -32768 / 32767 lies just above it, hence the cap.
    return rms > 1.0f ? 1.0f : rms;
}

template <class Sample>
void down_mix(std::span<const Sample> samples, std::uint16_t channels, std::vector<std::int16_t>& mono) {
    // A channel count of 0 is treated as mono, which keeps the division below off zero.
    const std::size_t width = channels <= 1 ? 1 : channels;
    mono.resize((samples.size() + width - 1) / width);
    if (width == 1) {
        for (std::size_t i = 0; i < samples.size(); ++i) mono[i] = to_i16(samples[i]);
        return;
    }
    std::size_t out = 0;
    for (std::size_t start = 0; start < samples.size(); start += width) {
        const std::size_t end = std::min(start + width, samples.size());
        std::int32_t sum = 0;
        for (std::size_t i = start; i < end; ++i) sum += to_i16(samples[i]);
        // Dividing by the real group size keeps a short last group at full loudness: stereo 100,
        // 201, 50 gives 150 and 50.
        const std::int32_t mean = sum / static_cast<std::int32_t>(end - start);
        mono[out++] = static_cast<std::int16_t>(std::clamp<std::int32_t>(mean, -32768, 32767));
    }
}

void resample_by_picking(std::span<const std::int16_t> mono, std::uint32_t rate, std::vector<std::int16_t>& chunk) {
    const std::uint64_t m = mono.size();
    if (rate == 0 || m == 0) {
        chunk.clear();
        return;
    }
    if (rate == kCaptureSampleRate) {
        chunk.assign(mono.begin(), mono.end());
        return;
    }
    const std::uint64_t length = m * kCaptureSampleRate / rate;
    chunk.resize(length);
    for (std::uint64_t i = 0; i < length; ++i) {
        // Each output takes the input at or just before its time: at 48000 Hz the indexes are 0,
        // 3, 6; at 8000 Hz they are 0, 0, 1, 1.
        const std::uint64_t source = std::min<std::uint64_t>(i * rate / kCaptureSampleRate, m - 1);
        chunk[i] = mono[source];
    }
}

template float buffer_level<std::int16_t>(std::span<const std::int16_t>);
template float buffer_level<std::uint16_t>(std::span<const std::uint16_t>);
template float buffer_level<float>(std::span<const float>);
template void down_mix<std::int16_t>(std::span<const std::int16_t>, std::uint16_t, std::vector<std::int16_t>&);
template void down_mix<std::uint16_t>(std::span<const std::uint16_t>, std::uint16_t, std::vector<std::int16_t>&);
template void down_mix<float>(std::span<const float>, std::uint16_t, std::vector<std::int16_t>&);

}  // namespace orvane::audio
