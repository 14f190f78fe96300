#include "lib/providers.hpp"

namespace orvane {

const ProviderEndpoints& ProviderEndpoints::built_in() {
    static const ProviderEndpoints endpoints{
        without_trailing_slash(ORVANE_OPENAI_BASE_URL),
        without_trailing_slash(ORVANE_ELEVENLABS_BASE_URL),
        without_trailing_slash(ORVANE_DEEPGRAM_BASE_URL),
        without_trailing_slash(ORVANE_CARTESIA_BASE_URL),
    };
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
