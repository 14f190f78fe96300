#pragma once
// The system's microphone input volume: the volume of PulseAudio's default
// source, read and set through `pactl`.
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

Result<SystemInputVolume> read_system_input_volume();
// Clamps to 10..100, sets, then answers with the volume read back.
Result<SystemInputVolume> set_system_input_volume(std::uint8_t volume_percent);

// "<label> failed: <trimmed standard error>", or "<label> failed" when there is none.
std::string command_error(std::string_view label, std::string_view stderr_bytes);

// The mean of the channels' percentages in `pactl get-source-volume` output
// ("Volume: front-left: 27525 /  42% / -22.61 dB,   front-right: ..."),
// rounded to the nearest; each percentage is digits with an optional "+".
std::optional<std::uint16_t> parse_pactl_volume(std::string_view output);

}  // namespace orvane::audio
