#include "stt/module.hpp"

#include "audio/module.hpp"
#include "lib/providers.hpp"
#include "stt/deepgram.hpp"
#include "stt/elevenlabs.hpp"
#include "stt/elevenlabs_live.hpp"
#include "stt/openai.hpp"
#include "stt/openai_live.hpp"

namespace orvane::stt {

namespace {

using boost::asio::awaitable;

void register_captured_commands(CommandRegistry& registry) {
    const auto& endpoints = ProviderEndpoints::built_in();
    registry.add_async("transcribe_captured_audio_openai",
                       [base = endpoints.openai](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<openai::OpenAiRealtimeSttRequest>(
                                                      call, "request", openai::read_stt_request));
                           auto capture = audio::captured_pcm_le_bytes(app.states().get<audio::AudioRuntimeState>());
                           ORVANE_CO_TRY(result, co_await openai::transcribe_captured(base, std::move(request),
                                                                                      std::move(capture)));
                           co_return json::raw(openai::to_json(result));
                       });
    registry.add_async("transcribe_captured_audio_elevenlabs",
                       [base = endpoints.elevenlabs](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<elevenlabs::ElevenLabsSttRequest>(
                                                      call, "request", elevenlabs::read_stt_request));
                           auto capture = audio::captured_pcm_le_bytes(app.states().get<audio::AudioRuntimeState>());
                           ORVANE_CO_TRY(result, co_await elevenlabs::transcribe_captured(base, std::move(request),
                                                                                          std::move(capture)));
                           co_return json::raw(elevenlabs::to_json(result));
                       });
}

void register_live_commands(CommandRegistry& registry) {
    const auto& endpoints = ProviderEndpoints::built_in();
    registry.add_async("transcribe_live_audio_openai",
                       [base = endpoints.openai](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<openai::OpenAiRealtimeSttRequest>(
                                                      call, "request", openai::read_stt_request));
                           auto& state = app.states().get<audio::AudioRuntimeState>();
                           auto streaming = openai::transcribe_live_audio(app, state, std::move(request), base);
                           ORVANE_CO_TRY(result, co_await std::move(streaming));
                           co_return json::raw(openai::to_json(result));
                       });
    registry.add_async("transcribe_live_audio_elevenlabs",
                       [base = endpoints.elevenlabs](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<elevenlabs::ElevenLabsSttRequest>(
                                                      call, "request", elevenlabs::read_stt_request));
                           auto& state = app.states().get<audio::AudioRuntimeState>();
                           auto streaming = elevenlabs::transcribe_live_audio(app, state, std::move(request), base);
                           ORVANE_CO_TRY(result, co_await std::move(streaming));
                           co_return json::raw(elevenlabs::to_json(result));
                       });
}

void register_deepgram_commands(CommandRegistry& registry) {
    const auto& endpoints = ProviderEndpoints::built_in();
    registry.add_async("transcribe_captured_audio",
                       [base = endpoints.deepgram](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<deepgram::DeepgramTranscribeRequest>(
                                                      call, "request", deepgram::read_transcribe_request));
                           auto capture = audio::captured_pcm_le_bytes(app.states().get<audio::AudioRuntimeState>());
                           auto transcribing =
                               deepgram::transcribe_captured_audio(base, std::move(request), std::move(capture));
                           ORVANE_CO_TRY(result, co_await std::move(transcribing));
                           co_return json::raw(deepgram::to_json(result));
                       });
    registry.add_async("test_deepgram_stream",
                       [base = endpoints.deepgram](CallArgs call, AppHandle&) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<deepgram::DeepgramProbeRequest>(
                                                      call, "request", deepgram::read_probe_request));
                           auto probing = deepgram::test_deepgram_stream(base, std::move(request));
                           ORVANE_CO_TRY(result, co_await std::move(probing));
                           co_return json::raw(deepgram::to_json(result));
                       });
}

}  // namespace

void register_commands(CommandRegistry& registry) {
    register_captured_commands(registry);
    register_live_commands(registry);
    register_deepgram_commands(registry);
}

}  // namespace orvane::stt
