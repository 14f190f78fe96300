#pragma once
// OpenAI speech-to-text: the records both halves share and the captured-turn
// upload.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "stt/common.hpp"

namespace orvane::stt::openai {

struct OpenAiRealtimeSttRequest {
    std::string api_key;
    std::optional<std::string> model;
    std::optional<std::string> language_code;
    std::optional<std::string> transcription_delay;
    std::optional<std::uint64_t> live_chunk_ms;
    std::optional<std::string> turn_id;
};

struct OpenAiTranscriptResult {
    std::string transcript;
    std::string model;
    std::uint64_t audio_bytes = 0;
};

Result<OpenAiRealtimeSttRequest> read_stt_request(const json::Value& value);
json::Json to_json(const OpenAiTranscriptResult& result);

Result<std::string> wav_from_pcm_16khz_mono(std::string_view pcm);
Result<OpenAiTranscriptResult> parse_captured_transcript_response(const std::string& body, std::string model,
                                                                  std::uint64_t audio_bytes);

// `base` is the OpenAI API base URL.
boost::asio::awaitable<Result<OpenAiTranscriptResult>> transcribe_captured_pcm(
    std::string base, OpenAiRealtimeSttRequest request, std::string pcm,
    net::CallBounds bounds = captured_transcription_bounds);
// The command body. The capture is read only once the key has passed.
boost::asio::awaitable<Result<OpenAiTranscriptResult>> transcribe_captured(
    std::string base, OpenAiRealtimeSttRequest request, std::function<Result<std::string>()> read_capture,
    net::CallBounds bounds = captured_transcription_bounds);

}  // namespace orvane::stt::openai
