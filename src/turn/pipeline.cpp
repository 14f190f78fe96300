#include "turn/pipeline.hpp"

namespace orvane::turn {

namespace asio = boost::asio;

namespace {

const std::vector<std::string_view> delivery_fields = {"hermesBaseUrl", "hermesRoute", "hermesSecret", "chatId",
                                                       "turnId",        "locale",      "callbackUrl"};

std::vector<std::string_view> fields_with(std::vector<std::string_view> first) {
    first.insert(first.end(), delivery_fields.begin(), delivery_fields.end());
    return first;
}

Result<TurnDelivery> read_delivery(const json::RecordReader& reader) {
    TurnDelivery delivery;
    ORVANE_TRY(base_url, reader.optional_text("hermesBaseUrl"));
    ORVANE_TRY(route, reader.optional_text("hermesRoute"));
    ORVANE_TRY(secret, reader.text("hermesSecret"));
    ORVANE_TRY(chat_id, reader.text("chatId"));
    ORVANE_TRY(turn_id, reader.text("turnId"));
    ORVANE_TRY(locale, reader.optional_text("locale"));
    ORVANE_TRY(callback_url, reader.optional_text("callbackUrl"));
    delivery.hermes_base_url = std::move(base_url);
    delivery.hermes_route = std::move(route);
    delivery.hermes_secret = std::move(secret);
    delivery.chat_id = std::move(chat_id);
    delivery.turn_id = std::move(turn_id);
    delivery.locale = std::move(locale);
    delivery.callback_url = std::move(callback_url);
    return delivery;
}

// The capture, refused when empty so that no provider hears nothing.
Result<std::string> captured_turn(const CaptureReader& read_capture) {
    ORVANE_TRY(pcm, read_capture());
    if (pcm.empty()) return fail("no captured audio is available");
    return pcm;
}

}  // namespace

Result<CapturedTurnRequest> read_captured_turn_request(const json::Value& value) {
    ORVANE_TRY(reader, json::RecordReader::open(value, "CapturedTurnRequest",
                                                fields_with({"deepgramApiKey", "deepgramListenUrl", "languageCode"})));
    ORVANE_TRY(api_key, reader.text("deepgramApiKey"));
    ORVANE_TRY(listen_url, reader.optional_text("deepgramListenUrl"));
    ORVANE_TRY(language_code, reader.optional_text("languageCode"));
    ORVANE_TRY(delivery, read_delivery(reader));
    return CapturedTurnRequest{std::move(api_key), std::move(listen_url), std::move(language_code),
                               std::move(delivery)};
}

Result<ElevenLabsCapturedTurnRequest> read_elevenlabs_captured_turn_request(const json::Value& value) {
    ORVANE_TRY(reader,
               json::RecordReader::open(value, "ElevenLabsCapturedTurnRequest",
                                        fields_with({"elevenlabsApiKey", "elevenlabsModelId", "languageCode"})));
    ORVANE_TRY(api_key, reader.text("elevenlabsApiKey"));
    ORVANE_TRY(model_id, reader.optional_text("elevenlabsModelId"));
    ORVANE_TRY(language_code, reader.optional_text("languageCode"));
    ORVANE_TRY(delivery, read_delivery(reader));
    return ElevenLabsCapturedTurnRequest{std::move(api_key), std::move(model_id), std::move(language_code),
                                         std::move(delivery)};
}

json::Json to_json(const CapturedTurnResult& result) {
    return json::Json{{"transcript", stt::deepgram::to_json(result.transcript)},
                      {"hermes", hermes::client::to_json(result.hermes)}};
}

json::Json to_json(const ElevenLabsCapturedTurnResult& result) {
    return json::Json{{"transcript", stt::elevenlabs::to_json(result.transcript)},
                      {"hermes", hermes::client::to_json(result.hermes)}};
}

hermes::client::HermesTurnRequest turn_for(const TurnDelivery& delivery, const std::string& transcript) {
    hermes::client::HermesTurnRequest turn;
    turn.base_url = delivery.hermes_base_url;
    turn.route = delivery.hermes_route;
    turn.secret = delivery.hermes_secret;
    turn.text = transcript;
    turn.chat_id = delivery.chat_id;
    turn.turn_id = delivery.turn_id;
    turn.locale = delivery.locale;
    turn.callback_url = delivery.callback_url;
    return turn;
}

asio::awaitable<Result<CapturedTurnResult>> run_captured_turn(std::string base, CapturedTurnRequest request,
                                                              CaptureReader read_capture,
                                                              stt::deepgram::DeepgramTimings timings) {
    ORVANE_CO_TRY(pcm, captured_turn(read_capture));
    // The key goes to the provider as given: its refusal is the error.
    ORVANE_CO_TRY(transcript, co_await stt::deepgram::transcribe_pcm(
                                  std::move(base), std::move(request.deepgram_api_key), std::move(pcm),
                                  std::move(request.deepgram_listen_url), std::move(request.language_code), timings));
    // Named, not a temporary argument: GCC 12 mishandles those in co_await.
    auto turn = turn_for(request.delivery, transcript.transcript);
    ORVANE_CO_TRY(posted, co_await hermes::client::send_hermes_test_turn(std::move(turn)));
    co_return CapturedTurnResult{std::move(transcript), std::move(posted)};
}

asio::awaitable<Result<ElevenLabsCapturedTurnResult>> run_captured_turn_elevenlabs(
    std::string base, ElevenLabsCapturedTurnRequest request, CaptureReader read_capture) {
    ORVANE_CO_TRY(pcm, captured_turn(read_capture));
    stt::elevenlabs::ElevenLabsSttRequest stt_request{std::move(request.elevenlabs_api_key),
                                                      std::move(request.elevenlabs_model_id),
                                                      std::move(request.language_code), std::nullopt};
    ORVANE_CO_TRY(transcript,
                  co_await stt::elevenlabs::transcribe_pcm(std::move(base), std::move(stt_request), std::move(pcm)));
    auto turn = turn_for(request.delivery, transcript.transcript);
    ORVANE_CO_TRY(posted, co_await hermes::client::send_hermes_test_turn(std::move(turn)));
    co_return ElevenLabsCapturedTurnResult{std::move(transcript), std::move(posted)};
}

}  // namespace orvane::turn
