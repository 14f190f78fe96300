#include "tts/elevenlabs.hpp"

#include <algorithm>

#include "lib/text.hpp"
#include "net/url.hpp"
#include "tts/audio_result.hpp"

namespace orvane::tts::elevenlabs {

namespace {
constexpr const char* default_model = "eleven_flash_v2_5";
constexpr const char* default_format = "mp3_44100_128";
constexpr const char* default_content_type = "audio/mpeg";
}  // namespace

Result<ElevenLabsTtsRequest> read_tts_request(const json::Value& value) {
    ORVANE_TRY(r, json::RecordReader::open(value, "ElevenLabsTtsRequest",
                                           {"apiKey", "voiceId", "text", "modelId", "outputFormat"}));
    ORVANE_TRY(api_key, r.text("apiKey"));
    ORVANE_TRY(voice_id, r.text("voiceId"));
    ORVANE_TRY(spoken, r.text("text"));
    ORVANE_TRY(model_id, r.optional_text("modelId"));
    ORVANE_TRY(output_format, r.optional_text("outputFormat"));
    return ElevenLabsTtsRequest{std::move(api_key), std::move(voice_id), std::move(spoken), std::move(model_id),
                                std::move(output_format)};
}

Result<ElevenLabsVoiceListRequest> read_voice_list_request(const json::Value& value) {
    ORVANE_TRY(r, json::RecordReader::open(value, "ElevenLabsVoiceListRequest", {"apiKey", "search", "pageSize"}));
    ORVANE_TRY(api_key, r.text("apiKey"));
    ORVANE_TRY(search, r.optional_text("search"));
    ORVANE_TRY(page_size, r.optional_integer<std::uint8_t>("pageSize"));
    return ElevenLabsVoiceListRequest{std::move(api_key), std::move(search), page_size};
}

Result<ElevenLabsVoiceRequest> read_voice_request(const json::Value& value) {
    ORVANE_TRY(r, json::RecordReader::open(value, "ElevenLabsVoiceRequest", {"apiKey", "voiceId"}));
    ORVANE_TRY(api_key, r.text("apiKey"));
    ORVANE_TRY(voice_id, r.text("voiceId"));
    return ElevenLabsVoiceRequest{std::move(api_key), std::move(voice_id)};
}

boost::asio::awaitable<Result<TtsResponse>> request_elevenlabs_tts(std::string base, ElevenLabsTtsRequest request) {
    const Status checked = check_speech_request("ElevenLabs", request.api_key, request.voice_id, request.text);
    if (!checked.ok()) co_return checked.failure();

    std::string url = base + "/v1/text-to-speech/" + request.voice_id +
                      "?output_format=" + request.output_format.value_or(default_format);
    const json::Json payload{{"text", request.text}, {"model_id", request.model_id.value_or(default_model)}};
    net::HttpRequest http{.method = "POST",
                          .url = std::move(url),
                          .headers = {{"xi-api-key", request.api_key}, {"Content-Type", "application/json"}},
                          .body = json::dump(payload)};
    auto calling = call_speech(std::move(http), "ElevenLabs", default_content_type);
    co_return co_await std::move(calling);
}

boost::asio::awaitable<Result<json::RawJson>> synthesize_elevenlabs_tts(std::string base,
                                                                        ElevenLabsTtsRequest request) {
    ORVANE_CO_TRY(response, co_await request_elevenlabs_tts(std::move(base), std::move(request)));
    co_return audio_or_status_error(response, "ElevenLabs");
}

boost::asio::awaitable<Result<json::RawJson>> test_elevenlabs_tts(std::string base, ElevenLabsTtsRequest request) {
    ORVANE_CO_TRY(response, co_await request_elevenlabs_tts(std::move(base), std::move(request)));
    co_return test_result(response.url, response.status, response.body.size());
}

std::string voice_list_query(const ElevenLabsVoiceListRequest& request) {
    const unsigned size = std::clamp<unsigned>(request.page_size.value_or(50), 1, 100);
    std::vector<net::QueryPair> pairs = {
        {"page_size", std::to_string(size)},
        {"include_total_count", "true"},
        {"sort", "name"},
        {"sort_direction", "asc"},
    };
    if (request.search) {
        const std::string search = text::trimmed(*request.search);
        if (!search.empty()) pairs.emplace_back("search", search);
    }
    return net::form_urlencode_pairs(pairs);
}

Result<ElevenLabsVoiceSummary> read_voice(const json::Value& value) {
    ORVANE_TRY(r, json::RecordReader::open(value, "ElevenLabsVoiceResponse",
                                           {"voice_id", "name", "category", "description", "preview_url"}));
    ORVANE_TRY(voice_id, r.text("voice_id"));
    ORVANE_TRY(name, r.text("name"));
    ORVANE_TRY(category, r.optional_text("category"));
    ORVANE_TRY(description, r.optional_text("description"));
    ORVANE_TRY(preview_url, r.optional_text("preview_url"));
    return ElevenLabsVoiceSummary{std::move(voice_id), std::move(name), std::move(category), std::move(description),
                                  std::move(preview_url)};
}

Result<ElevenLabsVoiceListResult> read_voice_list(const json::Value& value) {
    ORVANE_TRY(r, json::RecordReader::open(value, "ElevenLabsVoiceListResponse", {"voices", "total_count", "has_more"}));
    ORVANE_TRY(voices, r.required<std::vector<ElevenLabsVoiceSummary>>(
                           "voices", [](const json::Value& v) { return json::read_list<ElevenLabsVoiceSummary>(v, read_voice); }));
    ORVANE_TRY(total_count, r.optional_integer<std::uint64_t>("total_count"));
    ORVANE_TRY(has_more, r.optional_boolean("has_more"));
    return ElevenLabsVoiceListResult{std::move(voices), total_count, has_more};
}

json::Json to_json(const ElevenLabsVoiceSummary& voice) {
    return json::Json{{"voiceId", voice.voice_id},
                      {"name", voice.name},
                      {"category", json::or_null(voice.category)},
                      {"description", json::or_null(voice.description)},
                      {"previewUrl", json::or_null(voice.preview_url)}};
}

json::Json to_json(const ElevenLabsVoiceListResult& list) {
    json::Json voices = json::Json::array();
    for (const auto& voice : list.voices) voices.push_back(to_json(voice));
    return json::Json{{"voices", std::move(voices)},
                      {"totalCount", json::or_null(list.total_count)},
                      {"hasMore", json::or_null(list.has_more)}};
}

namespace {

// The body text of a voice call, read whatever the status.
boost::asio::awaitable<Result<json::Value>> fetch_voice_json(std::string url, std::string api_key,
                                                              std::string what) {
    net::HttpRequest http{.method = "GET", .url = std::move(url), .headers = {{"xi-api-key", std::move(api_key)}}};
    CallWording wording{"failed to call ElevenLabs " + what, "failed to read ElevenLabs " + what + " response"};
    ORVANE_CO_TRY(response, co_await call_provider(std::move(http), std::move(wording)));
    const std::string body = text::decode_utf8_lossy(response.body);
    if (!is_success_status(response.status))
        co_return fail("ElevenLabs " + what + " returned HTTP " + std::to_string(response.status) + ": " +
                       text::first_scalars(body, 500));
    auto parsed = json::parse_text(body);
    if (!parsed.ok()) co_return fail("failed to parse ElevenLabs " + what + " JSON: " + parsed.error());
    co_return std::move(parsed).value();
}

}  // namespace

boost::asio::awaitable<Result<ElevenLabsVoiceListResult>> list_elevenlabs_voices(std::string base,
                                                                                 ElevenLabsVoiceListRequest request) {
    if (text::is_blank(request.api_key)) co_return fail("ElevenLabs API key cannot be empty");
    const std::string url = base + "/v2/voices?" + voice_list_query(request);
    ORVANE_CO_TRY(value, co_await fetch_voice_json(url, request.api_key, "voices"));
    auto list = read_voice_list(value);
    if (!list.ok()) co_return fail("failed to parse ElevenLabs voices JSON: " + list.error());
    co_return std::move(list).value();
}

boost::asio::awaitable<Result<ElevenLabsVoiceSummary>> get_elevenlabs_voice(std::string base,
                                                                            ElevenLabsVoiceRequest request) {
    if (text::is_blank(request.api_key)) co_return fail("ElevenLabs API key cannot be empty");
    if (text::is_blank(request.voice_id)) co_return fail("ElevenLabs voice_id cannot be empty");
    const std::string url = base + "/v1/voices/" + text::trimmed(request.voice_id);
    ORVANE_CO_TRY(value, co_await fetch_voice_json(url, request.api_key, "voice"));
    auto voice = read_voice(value);
    if (!voice.ok()) co_return fail("failed to parse ElevenLabs voice JSON: " + voice.error());
    co_return std::move(voice).value();
}

}  // namespace orvane::tts::elevenlabs
