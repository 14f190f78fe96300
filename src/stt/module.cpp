/*
 * Registers the speech-to-text commands: one upload of the captured audio for each of two
 * providers, and the streaming commands. An upload handler reads its request from the call, hands
 * the provider's code a callback that fetches the audio, and returns the result as JSON. A failure
 * at either step ends the command with that failure.
 */
#include "stt/module.hpp"

#include "audio/module.hpp"
#include "lib/providers.hpp"
#include "stt/elevenlabs.hpp"
#include "stt/openai.hpp"
#include "stt/streaming_commands.hpp"

namespace orvane::stt {

namespace {

using boost::asio::awaitable;

void register_captured_commands(CommandRegistry& registry) {
    const auto& endpoints = ProviderEndpoints::built_in();
    // The handler keeps its own copy of the base URL. That copy lives in the registered closure,
    // which must stay alive while a call is running.
    registry.add_async("transcribe_captured_audio_openai",
                       [base = endpoints.openai](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<openai::OpenAiRealtimeSttRequest>(
                                                      call, "request", openai::read_stt_request));
                           // Passing a callback leaves it to transcribe_captured when to read the
                           // audio, so a request with a blank key fails before the capture is
                           // touched. It refers to app, which must outlive the call.
                           std::function<Result<std::string>()> read_capture = [&app] {
                               return audio::captured_pcm_le_bytes(app.states().get<audio::AudioRuntimeState>());
                           };
                           ORVANE_CO_TRY(result, co_await openai::transcribe_captured(base, std::move(request),
                                                                                      std::move(read_capture)));
                           co_return json::raw(openai::to_json(result));
                       });
    registry.add_async("transcribe_captured_audio_elevenlabs",
                       [base = endpoints.elevenlabs](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<elevenlabs::ElevenLabsSttRequest>(
                                                      call, "request", elevenlabs::read_stt_request));
                           // Holds app by reference as well, so the same lifetime rule applies.
                           std::function<Result<std::string>()> read_capture = [&app] {
                               return audio::captured_pcm_le_bytes(app.states().get<audio::AudioRuntimeState>());
                           };
                           ORVANE_CO_TRY(result, co_await elevenlabs::transcribe_captured(base, std::move(request),
                                                                                          std::move(read_capture)));
                           co_return json::raw(elevenlabs::to_json(result));
                       });
}

}  // namespace

void register_commands(CommandRegistry& registry) {
    register_captured_commands(registry);
    register_streaming_commands(registry, ProviderEndpoints::built_in());
}

}  // namespace orvane::stt
