/*
 * Builds the ElevenLabs HTTP calls from JSON command arguments and turns the answers into audio,
 * test or voice results. A speech request goes through request_elevenlabs_tts, which checks it,
 * sends it and hands back the answer whatever its status; the synthesize and test functions differ
 * only in what they make of that answer. Voice lookups share fetch_voice_json, which turns a
 * non-2xx status or a body that is no JSON into an error, and read_shaped, which words a wrong
 * shape. Request keys are camelCase and the provider's keys snake_case, so a voice is renamed on
 * its way out by to_json.
 */
#include "tts/elevenlabs.hpp"

#include <algorithm>

#include "lib/record.hpp"
#include "lib/text.hpp"
#include "net/url.hpp"
#include "tts/audio_result.hpp"

namespace orvane::tts::elevenlabs {

namespace {
// Taken only when model_id is absent; a model_id that is present but empty is sent as it is.
constexpr const char* default_model = "eleven_flash_v2_5";
constexpr const char* default_format = "mp3_44100_128";
// Names the same mp3 kind as default_format. It stands in only when the answer has no Content-Type
// or one that choose_content_type refuses.
constexpr const char* default_content_type = "audio/mpeg";
}  // namespace

Result<ElevenLabsTtsRequest> read_tts_request(const json::Value& value) {
    using R = ElevenLabsTtsRequest;
    return json::read_record<R>(value, "ElevenLabsTtsRequest",
                                {
                                    json::field("apiKey", &R::api_key),
                                    json::field("voiceId", &R::voice_id),
                                    json::field("text", &R::text),
                                    json::field("modelId", &R::model_id),
                                    json::field("outputFormat", &R::output_format),
                                });
}

Result<ElevenLabsVoiceListRequest> read_voice_list_request(const json::Value& value) {
    using R = ElevenLabsVoiceListRequest;
    return json::read_record<R>(value, "ElevenLabsVoiceListRequest",
                                {
                                    json::field("apiKey", &R::api_key),
                                    json::field("search", &R::search),
                                    json::field("pageSize", &R::page_size),
                                });
}

Result<ElevenLabsVoiceRequest> read_voice_request(const json::Value& value) {
    using R = ElevenLabsVoiceRequest;
    return json::read_record<R>(value, "ElevenLabsVoiceRequest",
                                {
                                    json::field("apiKey", &R::api_key),
                                    json::field("voiceId", &R::voice_id),
                                });
}

boost::asio::awaitable<Result<TtsResponse>> request_elevenlabs_tts(std::string base, ElevenLabsTtsRequest request,
                                                                   net::CallBounds bounds) {
    // Runs before anything is built, so a blank key, voice id or text costs no network call. The
    // first blank one in that order decides the error.
    const Status checked = check_speech_request("ElevenLabs", request.api_key, request.voice_id, request.text);
    if (!checked.ok()) co_return checked.failure();

    // With voice_id "abc" and no output_format the path ends in
    // /v1/text-to-speech/abc?output_format=mp3_44100_128.
    std::string url = base + "/v1/text-to-speech/" + request.voice_id +
                      "?output_format=" + request.output_format.value_or(default_format);
    const json::Json payload{{"text", request.text}, {"model_id", request.model_id.value_or(default_model)}};
    net::HttpRequest http{.method = "POST",
                          .url = std::move(url),
                          .headers = {{"xi-api-key", request.api_key}, {"Content-Type", "application/json"}},
                          .body = json::dump(payload)};
    // The coroutine is made in a statement of its own, so the strings converted from the literals
    // are temporaries of this line and not of the co_await expression. call_speech takes them by
    // value, so its frame owns its copies when this line ends.
    auto calling = call_speech(std::move(http), "ElevenLabs", default_content_type, bounds);
    co_return co_await std::move(calling);
}

boost::asio::awaitable<Result<json::RawJson>> synthesize_elevenlabs_tts(std::string base, ElevenLabsTtsRequest request,
                                                                        net::CallBounds bounds) {
    // Leaves early only when the check fails or no complete answer was read. An HTTP error status
    // comes through as a response and is left to audio_or_status_error.
    ORVANE_CO_TRY(response, co_await request_elevenlabs_tts(std::move(base), std::move(request), bounds));
    co_return audio_or_status_error(response, "ElevenLabs");
}

boost::asio::awaitable<Result<json::RawJson>> test_elevenlabs_tts(std::string base, ElevenLabsTtsRequest request) {
    // Passes no bounds, so the declaration's speech_bounds apply. A 401, for instance, does not
    // end the coroutine here: it reaches test_result as a status, with the size of the body in
    // place of its bytes.
    ORVANE_CO_TRY(response, co_await request_elevenlabs_tts(std::move(base), std::move(request)));
    co_return test_result(response.url, response.status, response.body.size());
}

std::string voice_list_query(const ElevenLabsVoiceListRequest& request) {
    // An absent size gives 50, 0 is raised to 1 and 250 is cut to 100. The explicit unsigned is
    // needed because the optional holds a std::uint8_t and the limits are ints, from which clamp
    // could not deduce one type.
    const unsigned size = std::clamp<unsigned>(request.page_size.value_or(50), 1, 100);
    std::vector<net::QueryPair> pairs = {
        {"page_size", std::to_string(size)},
        {"include_total_count", "true"},
        {"sort", "name"},
        {"sort_direction", "asc"},
    };
    // The search is trimmed first: " anna " is sent as "anna", and a search of blanks only adds no
    // pair, which gives the same query as no search at all.
    if (request.search) {
        const std::string search = text::trimmed(*request.search);
        if (!search.empty()) pairs.emplace_back("search", search);
    }
    return net::form_urlencode_pairs(pairs);
}

// Reads both the answer of a single lookup and each element of the list answer, so a change to
// these keys changes both calls.
Result<ElevenLabsVoiceSummary> read_voice(const json::Value& value) {
    using R = ElevenLabsVoiceSummary;
    return json::read_record<R>(value, "ElevenLabsVoiceResponse",
                                {
                                    json::field("voice_id", &R::voice_id),
                                    json::field("name", &R::name),
                                    json::field("category", &R::category),
                                    json::field("description", &R::description),
                                    json::field("preview_url", &R::preview_url),
                                });
}

Result<ElevenLabsVoiceListResult> read_voice_list(const json::Value& value) {
    using R = ElevenLabsVoiceListResult;
    // The lambda adapts read_list to a field reader, with read_voice applied to the elements. The
    // two counters beside it are optional members and are passed on as such.
    return json::read_record<R>(
        value, "ElevenLabsVoiceListResponse",
        {
            json::field("voices", &R::voices,
                        [](const json::Value& v) { return json::read_list<ElevenLabsVoiceSummary>(v, read_voice); }),
            json::field("total_count", &R::total_count),
            json::field("has_more", &R::has_more),
        });
}

// All five keys are written for every voice. An absent optional goes through or_null instead of
// losing its key, so the object keeps one shape.
json::Json to_json(const ElevenLabsVoiceSummary& voice) {
    return json::Json{{"voiceId", voice.voice_id},
                      {"name", voice.name},
                      {"category", json::or_null(voice.category)},
                      {"description", json::or_null(voice.description)},
                      {"previewUrl", json::or_null(voice.preview_url)}};
}

json::Json to_json(const ElevenLabsVoiceListResult& list) {
    json::Json voices = json::Json::array();
    // Picks the overload for a single voice, so list entries and a looked-up voice have the same
    // JSON form.
    for (const auto& voice : list.voices) voices.push_back(to_json(voice));
    return json::Json{{"voices", std::move(voices)},
                      {"totalCount", json::or_null(list.total_count)},
                      {"hasMore", json::or_null(list.has_more)}};
}

namespace {

// The body text of a voice call, read whatever the status.
boost::asio::awaitable<Result<json::Value>> fetch_voice_json(std::string url, std::string api_key, std::string what,
                                                             net::CallBounds bounds) {
    net::HttpRequest http{.method = "GET", .url = std::move(url), .headers = {{"xi-api-key", std::move(api_key)}}};
    http.bound_by(bounds);
    http.peer = "ElevenLabs";
    // `what` is "voices" or "voice" and gives texts such as "failed to call ElevenLabs voices". It
    // is copied here, since the errors further down use it again.
    CallWording wording{"failed to call ElevenLabs " + what, "failed to read ElevenLabs " + what + " response"};
    ORVANE_CO_TRY(response, co_await call_provider(std::move(http), std::move(wording)));
    const std::string body = text::decode_utf8_lossy(response.body);
    // The status is judged before the body is parsed, so an HTML page sent with a 502 is reported
    // as HTTP 502 and not as bad JSON.
    if (!is_success_status(response.status))
        co_return fail("ElevenLabs " + what + " returned HTTP " + std::to_string(response.status) + ": " +
                       net::error_answer_text(response.status, response.header("Location"), body));
    auto parsed = json::parse_text(body);
    // The parser's own error is dropped; not_json_cause words the failure from the body instead.
    if (!parsed.ok())
        co_return fail("failed to parse ElevenLabs " + what + " JSON: " + net::not_json_cause("ElevenLabs", body));
    co_return std::move(parsed).value();
}

// A voice answer read as its record; one of another shape fails in words.
template <class Reader>
auto read_shaped(const std::string& what, const json::Value& value, Reader read) -> decltype(read(value)) {
    // The note is made before read runs and asked for its words afterwards; keep that order. This
    // is a plain function and no coroutine, so nothing can suspend between the two.
    json::ShapeFaultNote note;
    auto record = read(value);
    if (record.ok()) return record;
    return fail("failed to parse ElevenLabs " + what +
                " JSON: " + net::unexpected_shape_cause("ElevenLabs", note.words_for(record.error())));
}

}  // namespace

boost::asio::awaitable<Result<ElevenLabsVoiceListResult>> list_elevenlabs_voices(std::string base,
                                                                                 ElevenLabsVoiceListRequest request,
                                                                                 net::CallBounds bounds) {
    // Refused before the URL is built, so a blank key is never sent.
    if (text::is_blank(request.api_key)) co_return fail("ElevenLabs API key cannot be empty");
    const std::string url = base + "/v2/voices?" + voice_list_query(request);
    ORVANE_CO_TRY(value, co_await fetch_voice_json(url, request.api_key, "voices", bounds));
    // The body is valid JSON by now; what can still fail is its shape, such as a voices entry that
    // read_voice does not accept.
    auto list = read_shaped("voices", value, read_voice_list);
    if (!list.ok()) co_return list.failure();
    co_return std::move(list).value();
}

boost::asio::awaitable<Result<ElevenLabsVoiceSummary>> get_elevenlabs_voice(std::string base,
                                                                            ElevenLabsVoiceRequest request,
                                                                            net::CallBounds bounds) {
    if (text::is_blank(request.api_key)) co_return fail("ElevenLabs API key cannot be empty");
    if (text::is_blank(request.voice_id)) co_return fail("ElevenLabs voice_id cannot be empty");
    // The id is trimmed, so " abc " asks for /v1/voices/abc. The blank check above keeps the last
    // path segment from being empty, which would address the collection instead of one voice.
    const std::string url = base + "/v1/voices/" + text::trimmed(request.voice_id);
    ORVANE_CO_TRY(value, co_await fetch_voice_json(url, request.api_key, "voice", bounds));
    auto voice = read_shaped("voice", value, read_voice);
    if (!voice.ok()) co_return voice.failure();
    co_return std::move(voice).value();
}

}  // namespace orvane::tts::elevenlabs
