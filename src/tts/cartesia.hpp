#pragma once
// Cartesia speech synthesis.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "tts/provider_http.hpp"

namespace orvane::tts::cartesia {

struct CartesiaTtsRequest {
    std::string api_key;
    std::string voice_id;
    std::string text;
    std::optional<std::string> model_id;
    std::optional<std::string> output_format;
    std::optional<std::string> url;
};

Result<CartesiaTtsRequest> read_tts_request(const json::Value& value);
// The JSON body, keys in their fixed order.
json::Json payload(const CartesiaTtsRequest& request);

// `base` is the Cartesia API base URL; a request's own `url` replaces the
// whole endpoint.
boost::asio::awaitable<Result<TtsResponse>> request_cartesia_tts(std::string base, CartesiaTtsRequest request,
                                                                 net::CallBounds bounds = speech_bounds);
// A 2xx answer that is no audio (an HTML page, JSON, text) is refused.
boost::asio::awaitable<Result<json::RawJson>> synthesize_cartesia_tts(std::string base, CartesiaTtsRequest request,
                                                                      net::CallBounds bounds = speech_bounds);
boost::asio::awaitable<Result<json::RawJson>> test_cartesia_tts(std::string base, CartesiaTtsRequest request);

}  // namespace orvane::tts::cartesia
