#pragma once
// One device buffer to the capture format: its level, the down-mix to one
// channel and the pick of 16 kHz samples. Integer arithmetic only, and no
// state carried from one buffer to the next.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::audio {

inline constexpr std::uint32_t kCaptureSampleRate = 16000;

// One device sample as a signed 16-bit sample (used by the down-mix).
inline std::int16_t to_i16(std::int16_t x) { return x; }
inline std::int16_t to_i16(std::uint16_t x) { return static_cast<std::int16_t>(static_cast<int>(x) - 32768); }
std::int16_t to_i16(float x);

// One device sample as the float that enters the level.
inline float level_value(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float level_value(std::uint16_t x) { return (static_cast<float>(x) - 32767.5f) / 32767.5f; }
inline float level_value(float x) { return x; }

// Root mean square over all samples, 0.0 to 1.0; a sample that is not a
// finite number counts as 0, so the level is always a number.
template <class Sample>
float buffer_level(std::span<const Sample> samples);

// Groups of `channels` samples (the last one may be shorter) become one sample
// each: the truncated mean of their 16-bit values. Writes into `mono`.
template <class Sample>
void down_mix(std::span<const Sample> samples, std::uint16_t channels, std::vector<std::int16_t>& mono);

// Picks the 16 kHz samples out of `mono` recorded at `rate` Hz into `chunk`.
void resample_by_picking(std::span<const std::int16_t> mono, std::uint32_t rate, std::vector<std::int16_t>& chunk);

// Down-mix then resample; `mono` is scratch space. Both vectors keep their
// capacity, so a steady stream of equal buffers never allocates.
template <class Sample>
void convert_buffer(std::span<const Sample> samples, std::uint16_t channels, std::uint32_t rate,
                    std::vector<std::int16_t>& mono, std::vector<std::int16_t>& chunk) {
    down_mix(samples, channels, mono);
    resample_by_picking(mono, rate, chunk);
}

extern template float buffer_level<std::int16_t>(std::span<const std::int16_t>);
extern template float buffer_level<std::uint16_t>(std::span<const std::uint16_t>);
extern template float buffer_level<float>(std::span<const float>);
extern template void down_mix<std::int16_t>(std::span<const std::int16_t>, std::uint16_t, std::vector<std::int16_t>&);
extern template void down_mix<std::uint16_t>(std::span<const std::uint16_t>, std::uint16_t, std::vector<std::int16_t>&);
extern template void down_mix<float>(std::span<const float>, std::uint16_t, std::vector<std::int16_t>&);

}  // namespace orvane::audio
