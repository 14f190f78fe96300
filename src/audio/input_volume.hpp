#pragma once
// The system's microphone input volume: the volume of PulseAudio's default
// source, read and set through `pactl`. Each run has a deadline: `pactl`
// itself waits 30 s for a sound server that hangs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::audio {

struct SystemInputVolume {
    bool available = true;
    std::optional<std::uint8_t> volume_percent;
    std::string detail = "Using PulseAudio input volume";
};
json::Json to_json(const SystemInputVolume& volume);

inline constexpr std::chrono::milliseconds kPactlDeadline{5000};

Result<SystemInputVolume> read_system_input_volume(std::chrono::milliseconds deadline = kPactlDeadline);
// Clamps to 10..100, sets, then answers with the volume read back.
Result<SystemInputVolume> set_system_input_volume(std::uint8_t volume_percent,
                                                  std::chrono::milliseconds deadline = kPactlDeadline);

// "<label> failed: <trimmed standard error>", or "<label> failed" when there is none.
std::string command_error(std::string_view label, std::string_view stderr_bytes);

// The mean of the channels' percentages in `pactl get-source-volume` output
// ("Volume: front-left: 27525 /  42% / -22.61 dB,   front-right: ..."),
// rounded to the nearest; each percentage is digits with an optional "+".
std::optional<std::uint16_t> parse_pactl_volume(std::string_view output);

}  // namespace orvane::audio
