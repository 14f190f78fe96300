/*
 * Uploads one captured recording to OpenAI and turns the answer into a transcript. The command
 * body checks the key, reads the capture and passes the samples on; these are wrapped as WAV, sent
 * as a multipart form, and the JSON answer is parsed. Each step returns its failure as a message
 * that names the step, and nothing is retried here.
 */
#include "stt/openai.hpp"

#include "lib/log.hpp"
#include "lib/record.hpp"
#include "lib/text.hpp"
#include "net/answer_kind.hpp"
#include "net/http_client.hpp"
#include "net/multipart.hpp"
#include "stt/common.hpp"

namespace orvane::stt::openai {

namespace {
// Used when the request names no model or a blank one.
constexpr const char* default_captured_model = "gpt-4o-transcribe";
}

Result<OpenAiRealtimeSttRequest> read_stt_request(const json::Value& value) {
    using R = OpenAiRealtimeSttRequest;
    return json::read_record<R>(value, "OpenAiRealtimeSttRequest",
                                {
                                    json::field("apiKey", &R::api_key),
                                    json::field("model", &R::model),
                                    json::field("languageCode", &R::language_code),
                                    json::field("transcriptionDelay", &R::transcription_delay),
                                    json::field("liveChunkMs", &R::live_chunk_ms),
                                    json::field("turnId", &R::turn_id),
                                });
}

json::Json to_json(const OpenAiTranscriptResult& result) {
    return json::Json{{"transcript", result.transcript}, {"model", result.model}, {"audioBytes", result.audio_bytes}};
}

Result<std::string> wav_from_pcm_16khz_mono(std::string_view pcm) {
    return wrap_wav_16khz_mono(pcm, "OpenAI captured audio PCM must contain whole i16 samples",
                               "OpenAI captured audio is too large to wrap as WAV");
}

// The model and byte count are not read from the answer; they are the caller's values, passed
// through into the result.
Result<OpenAiTranscriptResult> parse_captured_transcript_response(const std::string& body, std::string model,
                                                                  std::uint64_t audio_bytes) {
    auto parse = json::parse_text(body);
    if (!parse.ok()) return fail("failed to parse OpenAI transcription JSON: " + net::not_json_cause("OpenAI", body));
    const json::Value& parsed = parse.value();
    if (parsed.is_object()) {
        auto t = parsed.find("text");
        // A missing, non-string or blank text falls through to the failure below, so a successful
        // result has a transcript that is not empty. " hi " becomes "hi", while "  " fails.
        if (t != parsed.end() && t->is_string() && !text::is_blank(t->get<std::string>()))
            return OpenAiTranscriptResult{text::trimmed(t->get<std::string>()), std::move(model), audio_bytes};
    }
    return fail("OpenAI transcription returned no transcript");
}

boost::asio::awaitable<Result<OpenAiTranscriptResult>> transcribe_captured_pcm(std::string base,
                                                                               OpenAiRealtimeSttRequest request,
                                                                               std::string pcm,
                                                                               net::CallBounds bounds) {
    // Counted here because pcm is cleared below, and because the result reports the raw samples
    // without the WAV header.
    const std::uint64_t audio_bytes = pcm.size();
    // Blank counts as not given. A model that is not blank is sent as it stands, without trimming.
    std::string model = request.model && !text::is_blank(*request.model) ? *request.model : default_captured_model;
    ORVANE_CO_TRY(wav, wav_from_pcm_16khz_mono(pcm));
    pcm.clear();

    net::MultipartForm form;
    auto part = form.add_file("file", std::move(wav), "orvane-capture.wav", "audio/wav");
    if (!part.ok()) co_return fail("failed to call OpenAI transcription API: " + part.error());
    form.add_text("model", model);
    form.add_text("response_format", "json");
    if (request.language_code && !text::is_blank(*request.language_code))
        form.add_text("language", text::trimmed(*request.language_code));

    // The Content-Type header names the boundary that separates the parts in the body, so both
    // have to come from the same form, once its last part has been added.
    net::HttpRequest http{
        .method = "POST",
        .url = base + "/v1/audio/transcriptions",
        .headers = {{"Authorization", "Bearer " + request.api_key}, {"Content-Type", form.content_type()}},
        .body = form.body()};
    http.bound_by(bounds);
    http.peer = "OpenAI";
    auto pending = co_await net::send(std::move(http));
    if (!pending.ok()) co_return fail("failed to call OpenAI transcription API: " + pending.error());
    const std::uint16_t status = pending->status();
    log::line("stt: openai captured response status=" + std::to_string(status) +
              " audio_bytes=" + std::to_string(audio_bytes));
    // The body is read before the status is judged, because a refusal carries its explanation
    // there.
    auto raw_body = co_await pending->read_body();
    if (!raw_body.ok()) co_return fail("failed to read OpenAI transcription response: " + raw_body.error());
    // Malformed UTF-8 is replaced rather than refused, so a damaged error text can still be
    // reported.
    const std::string body = text::decode_utf8_lossy(raw_body.value());
    // Anything outside 200 to 299 fails, redirects included; a 302 lands here too, which is why
    // the Location header is handed on.
    if (status < 200 || status > 299)
        co_return fail("OpenAI transcription failed with HTTP " + std::to_string(status) + ": " +
                       net::error_answer_text(status, pending->header("Location"), body, 400));
    co_return parse_captured_transcript_response(body, std::move(model), audio_bytes);
}

boost::asio::awaitable<Result<OpenAiTranscriptResult>> transcribe_captured(
    std::string base, OpenAiRealtimeSttRequest request, std::function<Result<std::string>()> read_capture,
    net::CallBounds bounds) {
    // The checks run from cheap to costly: a blank key fails before the capture is read, and an
    // empty capture fails before any request is made.
    if (text::is_blank(request.api_key)) co_return fail("OpenAI API key cannot be empty");
    auto capture = read_capture();
    if (!capture.ok()) co_return capture.failure();
    std::string pcm = std::move(capture).value();
    if (pcm.empty()) co_return fail("no captured audio is available");
    log::line("stt: openai captured request audio_bytes=" + std::to_string(pcm.size()));
    co_return co_await transcribe_captured_pcm(std::move(base), std::move(request), std::move(pcm), bounds);
}

}  // namespace orvane::stt::openai
