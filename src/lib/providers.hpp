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

// The base URLs as configured for this build, before any trimming. Defined
// alone in provider_base_urls.cpp, a library of its own, so a build of the
// program against local stand-ins (the whole-app test's) differs from the
// real one in that library only.
struct ProviderBaseUrls {
    const char* openai;
    const char* elevenlabs;
    const char* deepgram;
    const char* cartesia;
};
ProviderBaseUrls configured_provider_base_urls();

// The WebSocket origin that goes with an HTTP base URL: https becomes wss,
// http becomes ws.
std::string websocket_base(std::string_view http_base);

// The base URL without its trailing slashes, so paths can be appended.
std::string without_trailing_slash(std::string_view base);

}  // namespace orvane
