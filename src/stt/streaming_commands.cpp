/*
 * Registers the async commands that run speech-to-text over streaming providers. Each handler
 * reads its "request" argument, builds the provider's coroutine, runs it on a strand made for that
 * one call, and returns the result as raw JSON. A failure in reading or in the call ends the
 * command with that failure, so rendering sees only good results. The live commands work on the
 * app's shared audio state while they run; the captured-audio command takes its bytes up front.
 */
#include "stt/streaming_commands.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/module.hpp"
#include "stt/elevenlabs_live.hpp"
#include "stt/openai_live.hpp"

namespace orvane::stt {

namespace {

using boost::asio::awaitable;

audio::AudioRuntimeState& audio_state(AppHandle& app) { return app.states().get<audio::AudioRuntimeState>(); }

// A streaming call races its sources with `||`, whose branches run on the
// call's executor: on the runtime's several threads they would run at once,
// and a branch could start its wait after the race had already cancelled it,
// then wait for ever. Each call gets a strand of its own.
template <class T>
awaitable<std::optional<T>> held(awaitable<T> call) {
    co_return co_await std::move(call);
}

// The wrapped call is lazy: none of it runs until the spawned coroutine starts on the new strand.
// The caller keeps its own executor and resumes there once the call has finished.
template <class T>
awaitable<T> on_own_strand(AppHandle& app, awaitable<T> call) {
    // Spawning needs a result that can be made empty first.
    auto running = boost::asio::co_spawn(boost::asio::make_strand(app.io()), held(std::move(call)),
                                         boost::asio::use_awaitable);
    // An exception that escapes the call is rethrown by this await, so the line below is reached
    // only when `held` returned a value. That is why the optional is dereferenced without a test.
    std::optional<T> result = co_await std::move(running);
    co_return std::move(*result);
}

void register_live_commands(CommandRegistry& registry, const ProviderEndpoints& endpoints, LiveTimings timings) {
    // The handler coroutine reads `base` and `timings` from the closure, not from its own frame,
    // so the registered closure must outlive every running call. `base` is passed on without a
    // move because later calls need it again.
    registry.add_async(
        "transcribe_live_audio_openai",
        [base = endpoints.openai, timings](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
            ORVANE_CO_TRY(request,
                          required_arg<openai::OpenAiRealtimeSttRequest>(call, "request", openai::read_stt_request));
            auto streaming = on_own_strand(
                app, openai::transcribe_live_audio(app, audio_state(app), std::move(request), base, timings));
            ORVANE_CO_TRY(result, co_await std::move(streaming));
            co_return json::raw(openai::to_json(result));
        });
    registry.add_async(
        "transcribe_live_audio_elevenlabs",
        [base = endpoints.elevenlabs, timings](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
            ORVANE_CO_TRY(
                request, required_arg<elevenlabs::ElevenLabsSttRequest>(call, "request", elevenlabs::read_stt_request));
            auto streaming = on_own_strand(
                app, elevenlabs::transcribe_live_audio(app, audio_state(app), std::move(request), base, timings));
            ORVANE_CO_TRY(result, co_await std::move(streaming));
            co_return json::raw(elevenlabs::to_json(result));
        });
}

void register_deepgram_commands(CommandRegistry& registry, const ProviderEndpoints& endpoints,
                                deepgram::DeepgramTimings timings) {
    registry.add_async("transcribe_captured_audio",
                       [base = endpoints.deepgram, timings](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<deepgram::DeepgramTranscribeRequest>(
                                                      call, "request", deepgram::read_transcribe_request));
                           // The capture is taken before the strand's coroutine starts and is then
                           // moved into it, so the Deepgram call gets bytes and no reference to
                           // the audio state, unlike the live calls.
                           auto capture = audio::captured_pcm_le_bytes(audio_state(app));
                           auto transcribing = on_own_strand(
                               app, deepgram::transcribe_captured_audio(base, std::move(request), std::move(capture),
                                                                        timings));
                           ORVANE_CO_TRY(result, co_await std::move(transcribing));
                           co_return json::raw(deepgram::to_json(result));
                       });
    registry.add_async("test_deepgram_stream",
                       [base = endpoints.deepgram, timings](CallArgs call, AppHandle& app) -> awaitable<CommandResult> {
                           ORVANE_CO_TRY(request, required_arg<deepgram::DeepgramProbeRequest>(
                                                      call, "request", deepgram::read_probe_request));
                           auto probing =
                               on_own_strand(app, deepgram::test_deepgram_stream(base, std::move(request), timings));
                           ORVANE_CO_TRY(result, co_await std::move(probing));
                           co_return json::raw(deepgram::to_json(result));
                       });
}

}  // namespace

// `live_timings` governs both the OpenAI and ElevenLabs commands; `deepgram_timings` reaches only
// the Deepgram pair.
void register_streaming_commands(CommandRegistry& registry, const ProviderEndpoints& endpoints,
                                 LiveTimings live_timings, deepgram::DeepgramTimings deepgram_timings) {
    register_live_commands(registry, endpoints, live_timings);
    register_deepgram_commands(registry, endpoints, deepgram_timings);
}

}  // namespace orvane::stt
