/*
 * Registers two commands that run a captured turn, one with Deepgram and one with ElevenLabs as
 * the transcriber. Each handler reads its request, pairs it with a reader for the app's captured
 * audio, awaits the pipeline and returns the result as JSON.
 */
#include "turn/module.hpp"

#include "audio/module.hpp"
#include "lib/providers.hpp"
#include "turn/pipeline.hpp"

namespace orvane::turn {

namespace {

using boost::asio::awaitable;

// Nothing is read yet: the audio state is looked up when the returned function is called. It holds
// a reference to app, so app must outlive it.
CaptureReader capture_of(AppHandle& app) {
    return [&app] { return audio::captured_pcm_le_bytes(app.states().get<audio::AudioRuntimeState>()); };
}

}  // namespace

void register_commands(CommandRegistry& registry) {
    const auto& endpoints = ProviderEndpoints::built_in();
    registry.add_async(
        "run_captured_turn", [base = endpoints.deepgram](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
            // The request is read before the capture is touched, so a malformed argument fails
            // without reading any audio.
            ORVANE_CO_TRY(request, required_arg<CapturedTurnRequest>(call, "request", read_captured_turn_request));
            auto capture = capture_of(app);
            ORVANE_CO_TRY(result, co_await run_captured_turn(base, std::move(request), std::move(capture)));
            co_return json::raw(to_json(result));
        });
    registry.add_async(
        "run_captured_turn_elevenlabs",
        [base = endpoints.elevenlabs](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
            ORVANE_CO_TRY(request, required_arg<ElevenLabsCapturedTurnRequest>(call, "request",
                                                                               read_elevenlabs_captured_turn_request));
            auto capture = capture_of(app);
            ORVANE_CO_TRY(result, co_await run_captured_turn_elevenlabs(base, std::move(request), std::move(capture)));
            co_return json::raw(to_json(result));
        });
}

}  // namespace orvane::turn
