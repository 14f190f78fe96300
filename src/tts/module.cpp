/*
 * Registers six commands: synthesis and test for each of the two providers, and the listing and
 * lookup of ElevenLabs voices. Each one goes through add_request_command, which reads the
 * "request" argument with the command's reader and awaits its body. The speech bodies already
 * yield JSON text and are returned as they are, while the voice bodies yield records and convert
 * them first.
 */
#include "tts/module.hpp"

#include "lib/providers.hpp"
#include "tts/cartesia.hpp"
#include "tts/elevenlabs.hpp"

namespace orvane::tts {

namespace {

using boost::asio::awaitable;

// Request appears in no parameter, so callers must name it; Reader and Body are deduced. Body has
// to accept a Request by value and return an awaitable whose result fits CommandResult.
template <class Request, class Reader, class Body>
void add_request_command(CommandRegistry& registry, std::string_view name, Reader reader, Body body) {
    // The lambda is itself a coroutine, so reader and body are read from the closure and not from
    // the coroutine frame. The stored closure must therefore outlive every call still running.
    registry.add_async(name, [reader, body](CallArgs call, AppHandle&) -> awaitable<CommandResult> {
        // An argument that cannot be read ends the command here, before body is called.
        ORVANE_CO_TRY(request, required_arg<Request>(call, "request", reader));
        co_return co_await body(std::move(request));
    });
}

}  // namespace

void register_commands(CommandRegistry& registry) {
    const auto& endpoints = ProviderEndpoints::built_in();
    // Copied into strings of their own, which the handlers below copy again, so none of them
    // refers to this function's locals.
    const std::string eleven = endpoints.elevenlabs, cartesia_base = endpoints.cartesia;
    using cartesia::CartesiaTtsRequest;
    using elevenlabs::ElevenLabsTtsRequest;

    add_request_command<ElevenLabsTtsRequest>(
        registry, "synthesize_elevenlabs_tts", elevenlabs::read_tts_request,
        [eleven](ElevenLabsTtsRequest r) { return elevenlabs::synthesize_elevenlabs_tts(eleven, std::move(r)); });
    add_request_command<ElevenLabsTtsRequest>(
        registry, "test_elevenlabs_tts", elevenlabs::read_tts_request,
        [eleven](ElevenLabsTtsRequest r) { return elevenlabs::test_elevenlabs_tts(eleven, std::move(r)); });
    add_request_command<CartesiaTtsRequest>(registry, "synthesize_cartesia_tts", cartesia::read_tts_request,
                                            [cartesia_base](CartesiaTtsRequest r) {
                                                return cartesia::synthesize_cartesia_tts(cartesia_base, std::move(r));
                                            });
    add_request_command<CartesiaTtsRequest>(
        registry, "test_cartesia_tts", cartesia::read_tts_request,
        [cartesia_base](CartesiaTtsRequest r) { return cartesia::test_cartesia_tts(cartesia_base, std::move(r)); });

    add_request_command<elevenlabs::ElevenLabsVoiceListRequest>(
        registry, "list_elevenlabs_voices", elevenlabs::read_voice_list_request,
        [eleven](elevenlabs::ElevenLabsVoiceListRequest r) -> awaitable<CommandResult> {
            // A failed lookup leaves at this line, so to_json sees only a list that was read
            // completely.
            ORVANE_CO_TRY(list, co_await elevenlabs::list_elevenlabs_voices(eleven, std::move(r)));
            co_return json::raw(elevenlabs::to_json(list));
        });
    add_request_command<elevenlabs::ElevenLabsVoiceRequest>(
        registry, "get_elevenlabs_voice", elevenlabs::read_voice_request,
        [eleven](elevenlabs::ElevenLabsVoiceRequest r) -> awaitable<CommandResult> {
            ORVANE_CO_TRY(voice, co_await elevenlabs::get_elevenlabs_voice(eleven, std::move(r)));
            co_return json::raw(elevenlabs::to_json(voice));
        });
}

}  // namespace orvane::tts
