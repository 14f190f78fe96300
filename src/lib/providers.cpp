/*
 * Turns the base URLs fixed at build time into the slash-free endpoints the program uses, worked
 * out once on first use and shared from then on, and derives a WebSocket origin from an HTTP one
 * by swapping its scheme.
 */
#include "lib/providers.hpp"

namespace orvane {

const ProviderEndpoints& ProviderEndpoints::built_in() {
    static const ProviderEndpoints endpoints = [] {
        const ProviderBaseUrls urls = configured_provider_base_urls();
        return ProviderEndpoints{
            without_trailing_slash(urls.openai),
            without_trailing_slash(urls.elevenlabs),
            without_trailing_slash(urls.deepgram),
            without_trailing_slash(urls.cartesia),
        };
    }();
    return endpoints;
}

std::string without_trailing_slash(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

std::string websocket_base(std::string_view http_base) {
    if (http_base.substr(0, 8) == "https://") return "wss://" + std::string(http_base.substr(8));
    if (http_base.substr(0, 7) == "http://") return "ws://" + std::string(http_base.substr(7));
    return std::string(http_base);
}

}  // namespace orvane
