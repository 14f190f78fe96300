/*
 * Runs one captured turn: take the recorded audio, have it transcribed, post the transcript to
 * Hermes and return both answers. The Deepgram and ElevenLabs variants differ in the transcription
 * call and its request, and share the delivery fields, the capture check and the building of the
 * turn. The steps run strictly in sequence and the first failure ends the turn, so without audio
 * no provider is called and without a transcript nothing is posted.
 */
#include "turn/pipeline.hpp"

#include "lib/record.hpp"

namespace orvane::turn {

namespace asio = boost::asio;

namespace {

// Declared once for both request types, so a key added here is accepted by both; turn_for must
// then copy the new member as well.
std::vector<json::Field<TurnDelivery>> delivery_fields() {
    using D = TurnDelivery;
    return {
        json::field("hermesBaseUrl", &D::hermes_base_url),
        json::field("hermesRoute", &D::hermes_route),
        json::field("hermesSecret", &D::hermes_secret),
        json::field("chatId", &D::chat_id),
        json::field("turnId", &D::turn_id),
        json::field("locale", &D::locale),
        json::field("callbackUrl", &D::callback_url),
    };
}

// The transcriber's own keys come first, then the delivery's: that is the
// order of an array form and of the faults reported.
template <class Request>
Result<Request> read_with_delivery(const json::Value& value, std::string_view type_name,
                                   std::vector<json::Field<Request>> fields) {
    // Each field of TurnDelivery is redirected through the request's delivery member. The JSON
    // stays flat while the struct is nested: the key chatId fills request.delivery.chat_id.
    for (auto& shared : json::fields_of_part(&Request::delivery, delivery_fields()))
        fields.push_back(std::move(shared));
    // For Deepgram the list now has ten fields, its own three and the seven shared ones:
    // deepgramApiKey is first, hermesBaseUrl fourth and callbackUrl last.
    return json::read_record<Request>(value, type_name, fields);
}

// The capture, refused when empty so that no provider hears nothing.
Result<std::string> captured_turn(const CaptureReader& read_capture) {
    // A failed read keeps its own error; only a read that succeeds with no bytes gets the text
    // below.
    ORVANE_TRY(pcm, read_capture());
    if (pcm.empty()) return fail("no captured audio is available");
    return pcm;
}

}  // namespace

Result<CapturedTurnRequest> read_captured_turn_request(const json::Value& value) {
    using R = CapturedTurnRequest;
    // Only the transcriber's own keys are listed here. Adding one shifts the position of every
    // delivery key after it.
    return read_with_delivery<R>(value, "CapturedTurnRequest",
                                 {
                                     json::field("deepgramApiKey", &R::deepgram_api_key),
                                     json::field("deepgramListenUrl", &R::deepgram_listen_url),
                                     json::field("languageCode", &R::language_code),
                                 });
}

Result<ElevenLabsCapturedTurnRequest> read_elevenlabs_captured_turn_request(const json::Value& value) {
    using R = ElevenLabsCapturedTurnRequest;
    return read_with_delivery<R>(value, "ElevenLabsCapturedTurnRequest",
                                 {
                                     json::field("elevenlabsApiKey", &R::elevenlabs_api_key),
                                     json::field("elevenlabsModelId", &R::elevenlabs_model_id),
                                     json::field("languageCode", &R::language_code),
                                 });
}

json::Json to_json(const CapturedTurnResult& result) {
    // Holds the transcriber's whole answer, not only its text, beside the answer of the Hermes
    // post.
    return json::Json{{"transcript", stt::deepgram::to_json(result.transcript)},
                      {"hermes", hermes::client::to_json(result.hermes)}};
}

json::Json to_json(const ElevenLabsCapturedTurnResult& result) {
    return json::Json{{"transcript", stt::elevenlabs::to_json(result.transcript)},
                      {"hermes", hermes::client::to_json(result.hermes)}};
}

// Copies the delivery settings and adds the transcript as the text. It makes no check of its own,
// so an empty transcript or setting goes on to the Hermes client unchanged.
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
    // The audio is read once, before the first suspension, so what is recorded while the
    // transcription runs is not part of this turn.
    ORVANE_CO_TRY(pcm, captured_turn(read_capture));
    // The key goes to the provider as given: its refusal is the error.
    ORVANE_CO_TRY(transcript, co_await stt::deepgram::transcribe_pcm(
                                  std::move(base), std::move(request.deepgram_api_key), std::move(pcm),
                                  std::move(request.deepgram_listen_url), std::move(request.language_code), timings));
    // Named, not a temporary argument: GCC 12 mishandles those in co_await.
    auto turn = turn_for(request.delivery, transcript.transcript);
    // If the post fails, its error is the whole result and the finished transcript is not
    // returned.
    ORVANE_CO_TRY(posted, co_await hermes::client::send_hermes_test_turn(std::move(turn)));
    // The transcript can be moved out whole, because turn_for took a copy of its text and the post
    // did not use it up.
    co_return CapturedTurnResult{std::move(transcript), std::move(posted)};
}

asio::awaitable<Result<ElevenLabsCapturedTurnResult>> run_captured_turn_elevenlabs(
    std::string base, ElevenLabsCapturedTurnRequest request, CaptureReader read_capture) {
    ORVANE_CO_TRY(pcm, captured_turn(read_capture));
    // The values fill the struct by position, so their order has to follow its members; the last
    // one is left unset.
    stt::elevenlabs::ElevenLabsSttRequest stt_request{std::move(request.elevenlabs_api_key),
                                                      std::move(request.elevenlabs_model_id),
                                                      std::move(request.language_code), std::nullopt};
    ORVANE_CO_TRY(transcript,
                  co_await stt::elevenlabs::transcribe_pcm(std::move(base), std::move(stt_request), std::move(pcm)));
    // The moves above took only the key, model and language out of request, so its delivery part
    // is still intact here.
    auto turn = turn_for(request.delivery, transcript.transcript);
    ORVANE_CO_TRY(posted, co_await hermes::client::send_hermes_test_turn(std::move(turn)));
    // Both answers go back together, so a result exists only when transcription and post have both
    // succeeded.
    co_return ElevenLabsCapturedTurnResult{std::move(transcript), std::move(posted)};
}

}  // namespace orvane::turn
