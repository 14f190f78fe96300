/*
 * Turns a speech request into one HTTP POST to Cartesia and reads the answer in one of two ways.
 * Both entry points share the same checking, building and sending; synthesis then demands audio,
 * while the test only reports what came back.
 */
#include "tts/cartesia.hpp"

#include "lib/record.hpp"
#include "tts/audio_result.hpp"

namespace orvane::tts::cartesia {

namespace {
constexpr const char* default_model = "sonic-3";
constexpr const char* default_container = "wav";
// Describes the same format as `default_container`, so change the two together.
constexpr const char* default_content_type = "audio/wav";
// Sent as a header with each request; it selects the API behaviour that the body from `payload`
// must match.
constexpr const char* api_version = "2025-04-16";
}  // namespace

Result<CartesiaTtsRequest> read_tts_request(const json::Value& value) {
    using R = CartesiaTtsRequest;
    return json::read_record<R>(value, "CartesiaTtsRequest",
                                {
                                    json::field("apiKey", &R::api_key),
                                    json::field("voiceId", &R::voice_id),
                                    json::field("text", &R::text),
                                    json::field("modelId", &R::model_id),
                                    json::field("outputFormat", &R::output_format),
                                    json::field("url", &R::url),
                                });
}

json::Json payload(const CartesiaTtsRequest& request) {
    // Only absent fields get defaults: with no modelId and no outputFormat the body asks for
    // "sonic-3" in a "wav" container. An outputFormat replaces the container alone; encoding and
    // sample rate stay fixed.
    return json::Json{
        {"model_id", request.model_id.value_or(default_model)},
        {"transcript", request.text},
        {"voice", json::Json{{"mode", "id"}, {"id", request.voice_id}}},
        {"output_format", json::Json{{"container", request.output_format.value_or(default_container)},
                                     {"encoding", "pcm_f32le"},
                                     {"sample_rate", 44100u}}},
    };
}

boost::asio::awaitable<Result<TtsResponse>> request_cartesia_tts(std::string base, CartesiaTtsRequest request,
                                                                 net::CallBounds bounds) {
    const Status checked = check_speech_request("Cartesia", request.api_key, request.voice_id, request.text);
    if (!checked.ok()) co_return checked.failure();

    // A `url` in the request replaces the whole address, path included, and `base` then plays no
    // part. Otherwise the path is appended as is, so `base` must not end in a slash.
    net::HttpRequest http{.method = "POST",
                          .url = request.url.value_or(base + "/tts/bytes"),
                          .headers = {{"Cartesia-Version", api_version},
                                      {"Authorization", "Bearer " + request.api_key},
                                      {"Content-Type", "application/json"}},
                          .body = json::dump(payload(request))};
    auto calling = call_speech(std::move(http), "Cartesia", default_content_type, bounds);
    co_return co_await std::move(calling);
}

boost::asio::awaitable<Result<json::RawJson>> synthesize_cartesia_tts(std::string base, CartesiaTtsRequest request,
                                                                      net::CallBounds bounds) {
    ORVANE_CO_TRY(response, co_await request_cartesia_tts(std::move(base), std::move(request), bounds));
    co_return audio_or_status_error(response, "Cartesia");
}

// An HTTP error status is still a successful result here: a 401 with an 80-byte body gives status
// 401 and receivedBytes 80, where synthesis would fail. Only a failed check or a failed call makes
// this fail.
boost::asio::awaitable<Result<json::RawJson>> test_cartesia_tts(std::string base, CartesiaTtsRequest request) {
    ORVANE_CO_TRY(response, co_await request_cartesia_tts(std::move(base), std::move(request)));
    co_return test_result(response.url, response.status, response.body.size());
}

}  // namespace orvane::tts::cartesia
