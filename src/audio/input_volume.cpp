/*
 * Reads and sets the default source's volume by running pactl and parsing its text output. Both
 * operations go through run_pactl, which bounds the run and rewords a timeout; a refused
 * connection is then told apart from other failures by the text on standard error. Setting ends
 * with a fresh read, so the answer is what the sound server reports, not what was asked for.
 */
#include "audio/input_volume.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "audio/backend.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"

namespace orvane::audio {

namespace {

// These labels only appear in error messages; the commands themselves are spelled out again as
// argument lists below.
constexpr std::string_view kReadLabel = "pactl get-source-volume @DEFAULT_SOURCE@";
constexpr std::string_view kSetLabel = "pactl set-source-volume @DEFAULT_SOURCE@";

std::optional<std::uint16_t> parse_unsigned_16(std::string_view digits) {
    // Only one plus sign is dropped, so "+42" is 42 while "++42" fails the digit check.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number above 65535 ends here with an out-of-range error instead of wrapping.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A run past its deadline was waiting on the sound server: the text says so.
Result<process::Outcome> run_pactl(std::vector<std::string> argv, std::chrono::milliseconds deadline) {
    process::Options options;
    options.deadline = deadline;
    options.kill_grace = std::chrono::milliseconds(500);
    auto outcome = process::run(argv, options);
    // A timeout is recognised by its message, so the text must be built from the same deadline
    // that was given to the run.
    if (!outcome.ok() && outcome.error() == process::timed_out_text(deadline))
        return fail(sound_server_silent_text(deadline));
    return outcome;
}

// pactl's words for a sound server that is not there ("Connection failure:
// Connection refused") are the tool's, not the user's: they are told that no
// server runs.
bool no_server_took_the_connection(const process::Outcome& outcome) {
    const std::string decoded = text::decode_utf8_lossy(outcome.stderr_text);
    return text::trim(decoded).starts_with("Connection failure: Connection refused");
}

}  // namespace

json::Json to_json(const SystemInputVolume& volume) {
    return json::Json{
        {"available", volume.available},
        {"volumePercent", json::or_null(volume.volume_percent)},
        {"detail", volume.detail},
    };
}

std::string command_error(std::string_view label, std::string_view stderr_bytes) {
    const std::string decoded = text::decode_utf8_lossy(stderr_bytes);
    const std::string_view detail = text::trim(decoded);
    if (detail.empty()) return std::string(label) + " failed";
    return std::string(label) + " failed: " + std::string(detail);
}

std::optional<std::uint16_t> parse_pactl_volume(std::string_view output) {
    // One "<raw> / <percent>% / <dB>" group per channel. An unbalanced source
    // reports the mean of its channels, as the desktop's sound settings do.
    std::uint64_t sum = 0;
    std::uint64_t channels = 0;
    for (std::size_t percent = output.find('%'); percent != std::string_view::npos;
         percent = output.find('%', percent + 1)) {
        // Walks back from the percent sign to the nearest white space or slash: in "27525 /  42% /
        // -22.61 dB" it stops after the space and leaves "42". The raw value and the decibels are
        // never looked at, as no percent sign follows them directly.
        std::size_t start = percent;
        while (start > 0 && !text::is_unicode_white_space(static_cast<unsigned char>(output[start - 1])) &&
               output[start - 1] != '/')
            --start;
        const auto value = parse_unsigned_16(output.substr(start, percent - start));
        // One unreadable percentage rejects the whole output, rather than giving a mean of the
        // remaining channels.
        if (!value) return std::nullopt;
        sum += *value;
        ++channels;
    }
    if (channels == 0) return std::nullopt;
    // Doubling both sides adds the half needed for rounding in whole numbers: 42 and 45 give (174
    // + 2) / 4 = 44. The mean of 16-bit values fits 16 bits again.
    return static_cast<std::uint16_t>((sum * 2 + channels) / (channels * 2));  // rounded to the nearest
}

Result<SystemInputVolume> read_system_input_volume(std::chrono::milliseconds deadline) {
    auto outcome = run_pactl({"pactl", "get-source-volume", "@DEFAULT_SOURCE@"}, deadline);
    if (!outcome.ok()) return fail("failed to read PulseAudio input volume: " + outcome.error());
    // Tested before the general failure below, which would show pactl's own words.
    if (!outcome->success() && no_server_took_the_connection(outcome.value()))
        return fail(std::string("failed to read PulseAudio input volume: ") + kNoSoundServerText);
    if (!outcome->success()) return fail(command_error(kReadLabel, outcome->stderr_text));
    const std::string decoded = text::decode_utf8_lossy(outcome->stdout_text);
    const auto percent = parse_pactl_volume(text::trim(decoded));
    if (!percent) return fail("failed to parse PulseAudio input volume output");
    SystemInputVolume volume;
    // A source can be amplified above 100%; such a volume is reported as 100, which also keeps the
    // cast within 8 bits.
    volume.volume_percent = static_cast<std::uint8_t>(std::min<std::uint16_t>(*percent, 100));
    return volume;
}

Result<SystemInputVolume> set_system_input_volume(std::uint8_t volume_percent, std::chrono::milliseconds deadline) {
    // A request for 0 sets 10, so this call cannot mute the source.
    const int clamped = std::clamp<int>(volume_percent, 10, 100);
    auto outcome =
        run_pactl({"pactl", "set-source-volume", "@DEFAULT_SOURCE@", std::to_string(clamped) + "%"}, deadline);
    if (!outcome.ok()) return fail("failed to set PulseAudio input volume: " + outcome.error());
    if (!outcome->success() && no_server_took_the_connection(outcome.value()))
        return fail(std::string("failed to set PulseAudio input volume: ") + kNoSoundServerText);
    if (!outcome->success()) return fail(command_error(kSetLabel, outcome->stderr_text));
    // The second run gets the full deadline again, so a call can take about twice as long. If only
    // this read fails, the caller sees an error although the volume has already been set.
    return read_system_input_volume(deadline);
}

}  // namespace orvane::audio
