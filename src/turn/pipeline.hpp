#pragma once
// One spoken turn delivered in a single call: the turn that the capture
// holds, transcribed by Deepgram or ElevenLabs, posted to the agent's
// gateway as a signed webhook without history. Nothing is kept; the capture
// is neither switched nor cleared.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hermes/client.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "stt/deepgram.hpp"
#include "stt/elevenlabs.hpp"

namespace orvane::turn {

// The gateway half both requests share.
struct TurnDelivery {
    std::optional<std::string> hermes_base_url;
    std::optional<std::string> hermes_route;
    std::string hermes_secret;
    std::string chat_id;
    std::string turn_id;
    std::optional<std::string> locale;
    std::optional<std::string> callback_url;
};

struct CapturedTurnRequest {
    std::string deepgram_api_key;
    std::optional<std::string> deepgram_listen_url;
    std::optional<std::string> language_code;
    TurnDelivery delivery;
};

struct ElevenLabsCapturedTurnRequest {
    std::string elevenlabs_api_key;
    std::optional<std::string> elevenlabs_model_id;
    std::optional<std::string> language_code;
    TurnDelivery delivery;
};

Result<CapturedTurnRequest> read_captured_turn_request(const json::Value& value);
Result<ElevenLabsCapturedTurnRequest> read_elevenlabs_captured_turn_request(const json::Value& value);

struct CapturedTurnResult {
    stt::deepgram::TranscriptResult transcript;
    hermes::client::HermesPostResult hermes;
};
struct ElevenLabsCapturedTurnResult {
    stt::elevenlabs::ElevenLabsTranscriptResult transcript;
    hermes::client::HermesPostResult hermes;
};
json::Json to_json(const CapturedTurnResult& result);
json::Json to_json(const ElevenLabsCapturedTurnResult& result);

// The turn as posted: the transcript's text, the request's values untouched.
hermes::client::HermesTurnRequest turn_for(const TurnDelivery& delivery, const std::string& transcript);

// Reads the capture (16 kHz mono little-endian PCM) when called.
using CaptureReader = std::function<Result<std::string>()>;

// `base` is the provider's API base URL.
boost::asio::awaitable<Result<CapturedTurnResult>> run_captured_turn(std::string base, CapturedTurnRequest request,
                                                                     CaptureReader read_capture,
                                                                     stt::deepgram::DeepgramTimings timings = {});
boost::asio::awaitable<Result<ElevenLabsCapturedTurnResult>> run_captured_turn_elevenlabs(
    std::string base, ElevenLabsCapturedTurnRequest request, CaptureReader read_capture);

}  // namespace orvane::turn
