#pragma once
// Deepgram transcription of a finished turn over the streaming listen
// endpoint: the whole turn as one binary message, then CloseStream, then the
// transcripts until the provider ends the stream or a deadline that grows
// with the audio's length.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "net/websocket.hpp"

namespace orvane::stt::deepgram {

struct DeepgramTranscribeRequest {
    std::string api_key;
    std::optional<std::string> listen_url;
    std::optional<std::string> language_code;
};
// The probe takes the same fields.
using DeepgramProbeRequest = DeepgramTranscribeRequest;

Result<DeepgramTranscribeRequest> read_transcribe_request(const json::Value& value);
Result<DeepgramProbeRequest> read_probe_request(const json::Value& value);

struct TranscriptResult {
    std::string transcript;
    std::optional<double> confidence;
    std::uint64_t audio_bytes = 0;
};
json::Json to_json(const TranscriptResult& result);

struct DeepgramProbeResult {
    std::string url;
    bool connected = true;
};
json::Json to_json(const DeepgramProbeResult& result);

struct DeepgramTranscriptMessage {
    std::string transcript;
    std::optional<double> confidence;
    bool is_final = false;
    bool speech_final = false;
};

// Finals are joined as they come; without any, the latest interim stands.
// What it holds is bounded like a live session's transcript: a message
// that would take it past the bound fails.
class TranscriptAccumulator {
public:
    Status ingest(const DeepgramTranscriptMessage& message);
    Result<TranscriptResult> into_result(std::uint64_t audio_bytes) const;

private:
    DeepgramTranscriptMessage latest_interim_;
    std::string finals_;
    bool has_finals_ = false;
    double confidence_sum_ = 0.0;
    std::uint64_t confidence_count_ = 0;
};

// The real values are the defaults; tests shorten them.
struct DeepgramTimings {
    std::chrono::milliseconds connect_timeout{10'000};
    // The collecting window is `collect_base` plus one `per_audio_second`
    // for each whole second of audio, counting 5 to 75 of them.
    std::chrono::milliseconds collect_base{15'000};
    std::chrono::milliseconds per_audio_second{1'000};
    net::WsLimits socket_limits;
};

// How long transcripts are collected after the close request.
std::chrono::milliseconds collect_window(std::uint64_t audio_bytes, const DeepgramTimings& timings = {});

// The listen URL of `base` (the Deepgram API base URL) for 16 kHz mono PCM.
std::string default_listen_url(std::string_view base);
// The URL to connect to: `listen_url` (or the default) with the trimmed
// language code as its last query pair when one is given.
Result<std::string> deepgram_listen_url(std::string_view base, const std::optional<std::string>& listen_url,
                                        const std::optional<std::string>& language_code);

std::optional<std::string> parse_error_message(std::string_view message);
std::optional<DeepgramTranscriptMessage> parse_transcript_message(std::string_view message);

// Transcribes 16 kHz mono little-endian PCM. The key is used as given and
// empty audio is not refused: the callers test both.
boost::asio::awaitable<Result<TranscriptResult>> transcribe_pcm(std::string base, std::string api_key,
                                                                std::string audio,
                                                                std::optional<std::string> listen_url,
                                                                std::optional<std::string> language_code,
                                                                DeepgramTimings timings = {});

// The command bodies; `capture` is the captured turn as read from the audio state.
boost::asio::awaitable<Result<TranscriptResult>> transcribe_captured_audio(std::string base,
                                                                           DeepgramTranscribeRequest request,
                                                                           Result<std::string> capture,
                                                                           DeepgramTimings timings = {});
boost::asio::awaitable<Result<DeepgramProbeResult>> test_deepgram_stream(std::string base, DeepgramProbeRequest request,
                                                                         DeepgramTimings timings = {});

}  // namespace orvane::stt::deepgram
