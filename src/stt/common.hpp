#pragma once
// What every speech-to-text client shares: samples as little-endian bytes,
// the WAV wrapping of a captured turn, and the live transcript event.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "net/http_client.hpp"

namespace orvane::stt {

// A captured turn (up to 120 s, 3.84 MB as WAV) goes up in one request and
// the provider says nothing until it has transcribed it, a few seconds on a
// good day: 30 s of silence means it hangs or the path is gone. The upload
// on a slow uplink (0.3 Mbit/s) and the transcription fit in 2 min.
inline constexpr net::CallBounds captured_transcription_bounds{std::chrono::seconds(30), std::chrono::seconds(120)};

// n samples become 2n bytes, each sample low byte first.
std::string pcm_le_bytes(std::span<const std::int16_t> samples);

// The 44-byte RIFF/WAVE header of 16 kHz mono 16-bit PCM, then the bytes.
// Failure texts differ per provider, so the caller words them.
Result<std::string> wrap_wav_16khz_mono(std::string_view pcm, std::string_view odd_length_text,
                                        std::string_view too_large_text);

// The payload of "stt.transcript" and "stt-transcript".
struct TranscriptEvent {
    std::optional<std::string> turn_id;
    std::string transcript;
    std::optional<std::string> delta;
    bool is_final = false;
};
json::Json to_json(const TranscriptEvent& event);
// Emits "stt.transcript", then "stt-transcript" with the same payload.
void emit_transcript_event(AppHandle& app, const TranscriptEvent& event);

}  // namespace orvane::stt
