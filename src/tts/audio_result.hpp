#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "tts/provider_http.hpp"

namespace orvane::tts {

// {"contentType":<type>,"bytes":[...]} written straight into text.
inline json::RawJson audio_result(std::string_view content_type, std::string_view bytes) {
    std::string out = "{\"contentType\":" + json::quote(content_type) + ",\"bytes\":";
    json::append_byte_array(out, bytes);
    out.push_back('}');
    return json::RawJson{std::move(out)};
}

// Why a 2xx answer is no audio: an error page, JSON or text where the sound
// should be, which the page must not try to play.
inline std::optional<std::string> not_audio_cause(const TtsResponse& response, std::string_view provider) {
    const std::string who(provider);
    switch (response.kind) {
        case net::AnswerKind::html: return who + " answered with an HTML page, not audio";
        case net::AnswerKind::json: return who + " answered with JSON, not audio: " + body_preview(response.body);
        case net::AnswerKind::text: return who + " answered with text, not audio: " + body_preview(response.body);
        case net::AnswerKind::other: break;
    }
    return std::nullopt;
}

// The audio of a 2xx answer, else "<provider> TTS failed with status N: <preview>"
// (an empty body or a redirect said as such; for a 2xx that is no audio, the
// cause in place of the preview).
inline Result<json::RawJson> audio_or_status_error(const TtsResponse& response, std::string_view provider) {
    const std::string failed = std::string(provider) + " TTS failed with status " + std::to_string(response.status);
    if (!is_success_status(response.status))
        return fail(failed + ": " + net::error_answer_text(response.status, response.location, response.body));
    if (auto cause = not_audio_cause(response, provider)) return fail(failed + ": " + *cause);
    return audio_result(response.content_type, response.body);
}

inline json::RawJson test_result(const std::string& url, std::uint16_t status, std::size_t received_bytes) {
    return json::raw(json::Json{{"url", url}, {"status", status}, {"receivedBytes", received_bytes}});
}

}  // namespace orvane::tts
