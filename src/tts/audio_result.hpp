#pragma once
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

// The audio of a 2xx answer, else "<provider> TTS failed with status N: <preview>".
inline Result<json::RawJson> audio_or_status_error(const TtsResponse& response, std::string_view provider) {
    if (!is_success_status(response.status))
        return fail(std::string(provider) + " TTS failed with status " + std::to_string(response.status) + ": " +
                    body_preview(response.body));
    return audio_result(response.content_type, response.body);
}

inline json::RawJson test_result(const std::string& url, std::uint16_t status, std::size_t received_bytes) {
    return json::raw(json::Json{{"url", url}, {"status", status}, {"receivedBytes", received_bytes}});
}

}  // namespace orvane::tts
