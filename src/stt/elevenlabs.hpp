#pragma once
// ElevenLabs speech-to-text: the records both halves share, the HTTP error
// text, and the captured-turn upload.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "stt/common.hpp"

namespace orvane::stt::elevenlabs {

struct ElevenLabsSttRequest {
    std::string api_key;
    std::optional<std::string> model_id;
    std::optional<std::string> language_code;
    std::optional<std::string> turn_id;
};

struct ElevenLabsTranscriptResult {
    std::string transcript;
    std::optional<std::string> language_code;
    std::uint64_t audio_bytes = 0;
};

Result<ElevenLabsSttRequest> read_stt_request(const json::Value& value);
json::Json to_json(const ElevenLabsTranscriptResult& result);

// The error text of an answer outside 200..299: the JSON `detail` message when
// there is one (with a permission hint for 401), else the body's first 500
// characters.
std::string elevenlabs_http_error(std::string_view context, std::uint16_t status, std::string_view body,
                                  std::optional<std::string_view> location = std::nullopt);

// The single-use token of a live session is a little JSON that comes at
// once; the session's own connect waits 10 s after it, so the token gets as
// long for its silence and 15 s in all.
inline constexpr net::CallBounds realtime_token_bounds{std::chrono::seconds(10), std::chrono::seconds(15)};

Result<std::string> wav_from_pcm_16khz_mono(std::string_view pcm);
Result<ElevenLabsTranscriptResult> parse_transcript_response(const std::string& body, std::uint64_t audio_bytes);

// Uploads 16 kHz mono PCM as one WAV file. Tests neither the key nor an empty
// buffer; `base` is the ElevenLabs API base URL.
boost::asio::awaitable<Result<ElevenLabsTranscriptResult>> transcribe_pcm(
    std::string base, ElevenLabsSttRequest request, std::string pcm,
    net::CallBounds bounds = captured_transcription_bounds);

// The command body. The capture is read only once the key has passed.
boost::asio::awaitable<Result<ElevenLabsTranscriptResult>> transcribe_captured(
    std::string base, ElevenLabsSttRequest request, std::function<Result<std::string>()> read_capture,
    net::CallBounds bounds = captured_transcription_bounds);

}  // namespace orvane::stt::elevenlabs
