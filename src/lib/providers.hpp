#pragma once
// Where the four speech providers are reached. The values are fixed when the
// program is built; module functions take them as a parameter so tests can
// point them at local substitutes.
#include <string>
#include <string_view>

namespace orvane {

struct ProviderEndpoints {
    std::string openai;
    std::string elevenlabs;
    std::string deepgram;
    std::string cartesia;

    static const ProviderEndpoints& built_in();
};

// The WebSocket origin that goes with an HTTP base URL: https becomes wss,
// http becomes ws.
std::string websocket_base(std::string_view http_base);

// The base URL without its trailing slashes, so paths can be appended.
std::string without_trailing_slash(std::string_view base);

}  // namespace orvane
