/*
 * Sends a finished capture to ElevenLabs as one upload and turns the answer into a transcript.
 * transcribe_captured checks the key, reads the capture and hands its PCM to transcribe_pcm, which
 * wraps it as WAV, posts it as a multipart form and passes the answer to parse_transcript_response
 * or, outside 200..299, to elevenlabs_http_error. The first step that fails ends the call with its
 * error, and no state outlives a call. The record functions at the top convert the request from
 * JSON and the result to it.
 */
#include "stt/elevenlabs.hpp"

#include "lib/log.hpp"
#include "lib/record.hpp"
#include "lib/text.hpp"
#include "net/answer_kind.hpp"
#include "net/http_client.hpp"
#include "net/multipart.hpp"
#include "stt/common.hpp"

namespace orvane::stt::elevenlabs {

namespace {
constexpr const char* default_model = "scribe_v2";
}

Result<ElevenLabsSttRequest> read_stt_request(const json::Value& value) {
    using R = ElevenLabsSttRequest;
    return json::read_record<R>(value, "ElevenLabsSttRequest",
                                {
                                    json::field("apiKey", &R::api_key),
                                    json::field("modelId", &R::model_id),
                                    json::field("languageCode", &R::language_code),
                                    json::field("turnId", &R::turn_id),
                                });
}

// An unset language is written as a JSON null, so the languageCode key is present in the output
// either way.
json::Json to_json(const ElevenLabsTranscriptResult& result) {
    return json::Json{{"transcript", result.transcript},
                      {"languageCode", json::or_null(result.language_code)},
                      {"audioBytes", result.audio_bytes}};
}

namespace {

// Accepts two shapes of `detail`: a plain string, or an object whose `message` is a string,
// prefixed by `status` when that is a non-empty string. For example,
// {"detail":{"status":"busy","message":"Try later"}} gives "busy: Try later". Anything else, a
// body that is not JSON included, gives nullopt, and the caller falls back to
// net::error_answer_text.
std::optional<std::string> detail_message(std::string_view body) {
    auto parsing = json::parse_within_depth(body);
    if (parsing.index() != 0) return std::nullopt;
    const json::Value& parsed = std::get<json::Value>(parsing);
    if (!parsed.is_object()) return std::nullopt;
    auto detail = parsed.find("detail");
    if (detail == parsed.end()) return std::nullopt;
    if (detail->is_string()) return detail->get<std::string>();
    if (!detail->is_object()) return std::nullopt;
    auto message = detail->find("message");
    if (message == detail->end() || !message->is_string()) return std::nullopt;
    auto status = detail->find("status");
    if (status != detail->end() && status->is_string() && !status->get<std::string>().empty())
        return status->get<std::string>() + ": " + message->get<std::string>();
    return message->get<std::string>();
}

}  // namespace

std::string elevenlabs_http_error(std::string_view context, std::uint16_t status, std::string_view body,
                                  std::optional<std::string_view> location) {
    const std::string prefix = std::string(context) + " returned HTTP " + std::to_string(status) + ": ";
    if (auto message = detail_message(body)) {
        // detail_message puts the status in front of the message, so the word is found in either:
        // "missing_permissions: Access denied" matches too. Lower-casing makes the test ignore
        // ASCII case.
        if (status == 401 && text::to_lower_ascii(*message).find("permission") != std::string::npos) {
            return prefix + *message +
                   ". The current ElevenLabs API key does not have Speech to Text/Realtimes Scribe permission. Use an "
                   "API key with STT access, enable the required ElevenLabs permission, or switch STT provider.";
        }
        return prefix + *message;
    }
    return prefix + net::error_answer_text(status, location, body);
}

Result<std::string> wav_from_pcm_16khz_mono(std::string_view pcm) {
    return wrap_wav_16khz_mono(pcm, "PCM buffer must contain 16-bit samples", "PCM buffer is too large to wrap as WAV");
}

Result<ElevenLabsTranscriptResult> parse_transcript_response(const std::string& body, std::uint64_t audio_bytes) {
    auto parse = json::parse_text(body);
    if (!parse.ok()) return fail("failed to parse ElevenLabs STT JSON: " + net::not_json_cause("ElevenLabs", body));
    const json::Value& parsed = parse.value();
    // A field that is absent or not a string keeps its default, and so do both when the answer is
    // not an object. Without text the call then fails, while a missing language is passed on as
    // unset.
    std::string transcript;
    std::optional<std::string> language;
    if (parsed.is_object()) {
        auto t = parsed.find("text");
        if (t != parsed.end() && t->is_string()) transcript = t->get<std::string>();
        auto l = parsed.find("language_code");
        if (l != parsed.end() && l->is_string()) language = l->get<std::string>();
    }
    if (text::is_blank(transcript)) return fail("ElevenLabs returned no transcript");
    return ElevenLabsTranscriptResult{std::move(transcript), std::move(language), audio_bytes};
}

boost::asio::awaitable<Result<ElevenLabsTranscriptResult>> transcribe_pcm(std::string base,
                                                                          ElevenLabsSttRequest request, std::string pcm,
                                                                          net::CallBounds bounds) {
    // Taken before the buffer is cleared. The result reports the PCM size, not that of the WAV
    // built from it.
    const std::uint64_t audio_bytes = pcm.size();
    ORVANE_CO_TRY(wav, wav_from_pcm_16khz_mono(pcm));
    pcm.clear();

    net::MultipartForm form;
    auto part = form.add_file("file", std::move(wav), "orvane-capture.wav", "audio/wav");
    if (!part.ok()) co_return fail("failed to build ElevenLabs audio part: " + part.error());
    form.add_text("model_id", request.model_id.value_or(default_model));
    if (request.language_code && !text::is_blank(*request.language_code))
        form.add_text("language_code", *request.language_code);

    // The content type and the body must come from the same form, because the header names the
    // boundary that separates the parts in the body.
    net::HttpRequest http{.method = "POST",
                          .url = base + "/v1/speech-to-text",
                          .headers = {{"xi-api-key", request.api_key}, {"Content-Type", form.content_type()}},
                          .body = form.body()};
    http.bound_by(bounds);
    http.peer = "ElevenLabs";
    auto pending = co_await net::send(std::move(http));
    if (!pending.ok()) co_return fail("failed to call ElevenLabs STT: " + pending.error());
    log::line("stt: elevenlabs captured response status=" + std::to_string(pending->status()) +
              " audio_bytes=" + std::to_string(audio_bytes));
    // Read before the status is looked at, since the error text of a failed answer is drawn from
    // the same body.
    auto raw_body = co_await pending->read_body();
    if (!raw_body.ok()) co_return fail("failed to read ElevenLabs STT response: " + raw_body.error());
    const std::string body = text::decode_utf8_lossy(raw_body.value());
    const std::uint16_t status = pending->status();
    if (status < 200 || status > 299)
        co_return fail(elevenlabs_http_error("ElevenLabs STT", status, body, pending->header("Location")));
    co_return parse_transcript_response(body, audio_bytes);
}

boost::asio::awaitable<Result<ElevenLabsTranscriptResult>> transcribe_captured(
    std::string base, ElevenLabsSttRequest request, std::function<Result<std::string>()> read_capture,
    net::CallBounds bounds) {
    if (text::is_blank(request.api_key)) co_return fail("ElevenLabs API key cannot be empty");
    auto capture = read_capture();
    if (!capture.ok()) co_return capture.failure();
    std::string pcm = std::move(capture).value();
    // transcribe_pcm does not make this test, so a capture without audio has to be stopped here,
    // before a request is built.
    if (pcm.empty()) co_return fail("no captured audio is available");
    log::line("stt: elevenlabs captured request audio_bytes=" + std::to_string(pcm.size()));
    co_return co_await transcribe_pcm(std::move(base), std::move(request), std::move(pcm), bounds);
}

}  // namespace orvane::stt::elevenlabs
