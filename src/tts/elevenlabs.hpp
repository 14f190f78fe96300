/*
 * Declares the requests, results and coroutines for ElevenLabs speech and voices. A JSON argument
 * becomes a request struct through a reader, the request moves into a coroutine together with the
 * base URL, and a voice result goes back to JSON through to_json. The coroutines take their
 * arguments by value, so a caller's own copies need not live until the call ends.
 */
#pragma once
// ElevenLabs speech synthesis and voice lookup.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "tts/provider_http.hpp"

namespace orvane::tts::elevenlabs {

struct ElevenLabsTtsRequest {
    std::string api_key;
    std::string voice_id;
    std::string text;
    // Absent means the model eleven_flash_v2_5.
    std::optional<std::string> model_id;
    // Absent means mp3_44100_128.
    std::optional<std::string> output_format;
};

struct ElevenLabsVoiceListRequest {
    std::string api_key;
    // Trimmed before use; a blank search counts as none.
    std::optional<std::string> search;
    // Can hold 0 to 255, but voice_list_query brings it into 1 to 100 and takes 50 when it is
    // absent.
    std::optional<std::uint8_t> page_size;
};

struct ElevenLabsVoiceRequest {
    std::string api_key;
    std::string voice_id;
};

struct ElevenLabsVoiceSummary {
    std::string voice_id;
    std::string name;
    std::optional<std::string> category;
    std::optional<std::string> description;
    std::optional<std::string> preview_url;
};

struct ElevenLabsVoiceListResult {
    std::vector<ElevenLabsVoiceSummary> voices;
    // Stays empty when the provider gives no total; to_json then still writes the totalCount key.
    std::optional<std::uint64_t> total_count;
    std::optional<bool> has_more;
};

Result<ElevenLabsTtsRequest> read_tts_request(const json::Value& value);
Result<ElevenLabsVoiceListRequest> read_voice_list_request(const json::Value& value);
Result<ElevenLabsVoiceRequest> read_voice_request(const json::Value& value);

// `base` is the ElevenLabs API base URL without a trailing slash.
boost::asio::awaitable<Result<TtsResponse>> request_elevenlabs_tts(std::string base, ElevenLabsTtsRequest request,
                                                                   net::CallBounds bounds = speech_bounds);
// The audio result as JSON text: {"contentType":...,"bytes":[...]}. A 2xx
// answer that is no audio (an HTML page, JSON, text) is refused.
boost::asio::awaitable<Result<json::RawJson>> synthesize_elevenlabs_tts(std::string base, ElevenLabsTtsRequest request,
                                                                        net::CallBounds bounds = speech_bounds);
// Sends a full synthesis call with the request's text, then reports the URL, status and body size
// rather than the audio.
boost::asio::awaitable<Result<json::RawJson>> test_elevenlabs_tts(std::string base, ElevenLabsTtsRequest request);

// The voice list query, in its fixed order.
std::string voice_list_query(const ElevenLabsVoiceListRequest& request);
boost::asio::awaitable<Result<ElevenLabsVoiceListResult>> list_elevenlabs_voices(
    std::string base, ElevenLabsVoiceListRequest request, net::CallBounds bounds = lookup_bounds);
boost::asio::awaitable<Result<ElevenLabsVoiceSummary>> get_elevenlabs_voice(std::string base,
                                                                            ElevenLabsVoiceRequest request,
                                                                            net::CallBounds bounds = lookup_bounds);

// These two read the provider's snake_case answers, not the camelCase command arguments.
Result<ElevenLabsVoiceSummary> read_voice(const json::Value& value);
Result<ElevenLabsVoiceListResult> read_voice_list(const json::Value& value);
json::Json to_json(const ElevenLabsVoiceSummary& voice);
json::Json to_json(const ElevenLabsVoiceListResult& list);

}  // namespace orvane::tts::elevenlabs
