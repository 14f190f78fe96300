// Compiled once per set of base URLs (see orvane_provider_base_urls in
// CMakeLists.txt); keep anything else out of this file.
#include "lib/providers.hpp"

namespace orvane {

ProviderBaseUrls configured_provider_base_urls() {
    return {ORVANE_OPENAI_BASE_URL, ORVANE_ELEVENLABS_BASE_URL, ORVANE_DEEPGRAM_BASE_URL, ORVANE_CARTESIA_BASE_URL};
}

}  // namespace orvane
