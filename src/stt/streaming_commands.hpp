#pragma once
// The commands of the streaming clients: the two live transcriptions and
// Deepgram's transcription and probe. Endpoints and timings are parameters
// so tests can run the commands against local substitutes.
#include "lib/command.hpp"
#include "lib/providers.hpp"
#include "stt/deepgram.hpp"
#include "stt/live_session.hpp"

namespace orvane::stt {

void register_streaming_commands(CommandRegistry& registry, const ProviderEndpoints& endpoints,
                                 LiveTimings live_timings = {}, deepgram::DeepgramTimings deepgram_timings = {});

}  // namespace orvane::stt
