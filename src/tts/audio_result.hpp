#pragma once
#include <string>
#include <string_view>

#include "lib/json.hpp"

namespace orvane::tts {

// {"contentType":<type>,"bytes":[...]} written straight into text.
inline json::RawJson audio_result(std::string_view content_type, std::string_view bytes) {
    std::string out = "{\"contentType\":" + json::quote(content_type) + ",\"bytes\":";
    json::append_byte_array(out, bytes);
    out.push_back('}');
    return json::RawJson{std::move(out)};
}

inline json::RawJson test_result(const std::string& url, std::uint16_t status, std::size_t received_bytes) {
    return json::raw(json::Json{{"url", url}, {"status", status}, {"receivedBytes", received_bytes}});
}

}  // namespace orvane::tts
