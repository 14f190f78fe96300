/*
 * Connects the audio functions to the application's command registry, under the names the page
 * calls. Handlers read their arguments, call the matching function and return its value as JSON or
 * its failure. The microphone commands share one AudioRuntimeState kept by the application,
 * whereas the device and volume commands ask the system anew on each call and use no shared state.
 */
#include "audio/module.hpp"

#include "audio/devices.hpp"
#include "audio/input_volume.hpp"

namespace orvane::audio {

void manage_state(ManagedStates& states) { states.manage<AudioRuntimeState>(); }

namespace {

// Looks up the state that manage_state registers, so that registration has to come before the
// first microphone command.
AudioRuntimeState& state_of(AppHandle& app) { return app.states().get<AudioRuntimeState>(); }

// Gives the commands that answer with a status one common shape; a failure is passed on unchanged.
CommandResult status_result(const Result<AudioStatus>& status) {
    if (!status.ok()) return status.failure();
    return json::raw(to_json(status.value()));
}

void register_microphone_commands(CommandRegistry& registry) {
    registry.add_sync("start_listening", [](const CallArgs&, AppHandle& app) -> CommandResult {
        return status_result(start_listening(state_of(app), app));
    });
    registry.add_sync("stop_listening", [](const CallArgs&, AppHandle& app) -> CommandResult {
        return status_result(stop_listening(state_of(app)));
    });
    registry.add_sync("push_to_talk", [](const CallArgs& call, AppHandle& app) -> CommandResult {
        ORVANE_TRY(down, required_arg<bool>(call, "down", json::read_bool));
        // An absent seedPreRoll is handed on as an empty optional, not as false, leaving the
        // choice to push_to_talk.
        ORVANE_TRY(seed, optional_arg<bool>(call, "seedPreRoll", json::read_bool));
        return status_result(push_to_talk(state_of(app), down, seed));
    });
    registry.add_sync("clear_captured_audio", [](const CallArgs&, AppHandle& app) -> CommandResult {
        return status_result(clear_captured_audio(state_of(app)));
    });
    registry.add_sync("get_captured_audio", [](const CallArgs&, AppHandle& app) -> CommandResult {
        // The capture is already JSON text, so it skips status_result and is not built up as a
        // JSON tree first, which matters for up to 1,920,000 samples.
        return get_captured_audio(state_of(app));
    });
    registry.add_sync("get_recent_audio_level", [](const CallArgs&, AppHandle& app) -> CommandResult {
        ORVANE_TRY(recent, read_recent_level(state_of(app)));
        // The page polls the level while it waits for speech, so this is how
        // it learns at once that the microphone went away and came back.
        return json::RawJson{"{\"rms\":" + float_json(recent.rms) +
                             (recent.microphone_lost ? ",\"microphoneLost\":true" : "") + "}"};
    });
}

CommandResult device_list_result(Direction direction) {
    // Asks system_backend() directly rather than the backend held by the microphone state, so a
    // state built on another backend does not change these lists.
    ORVANE_TRY(devices, list_devices(*system_backend(), direction));
    json::Json list = json::Json::array();
    for (const auto& device : devices) list.push_back(to_json(device));
    return json::raw(list);
}

// Reads volumePercent as an 8-bit number out of the request object; the limit of 10 to 100 is
// applied later, by set_system_input_volume.
Result<std::uint8_t> read_volume_request(const json::Value& value) {
    ORVANE_TRY(record, json::RecordReader::open(value, "SystemInputVolumeRequest", {"volumePercent"}));
    return record.integer<std::uint8_t>("volumePercent");
}

void register_device_commands(CommandRegistry& registry) {
    registry.add_sync("list_input_devices", [](const CallArgs&, AppHandle&) -> CommandResult {
        return device_list_result(Direction::input);
    });
    registry.add_sync("list_output_devices", [](const CallArgs&, AppHandle&) -> CommandResult {
        return device_list_result(Direction::output);
    });
    registry.add_sync("get_system_input_volume", [](const CallArgs&, AppHandle&) -> CommandResult {
        ORVANE_TRY(volume, read_system_input_volume());
        return json::raw(to_json(volume));
    });
    registry.add_sync("set_system_input_volume", [](const CallArgs& call, AppHandle&) -> CommandResult {
        // The request is decoded before pactl runs, so a malformed one leaves the volume
        // untouched.
        ORVANE_TRY(percent, required_arg<std::uint8_t>(call, "request", read_volume_request));
        ORVANE_TRY(volume, set_system_input_volume(percent));
        return json::raw(to_json(volume));
    });
}

}  // namespace

// Only adds handlers and touches no audio state, which is first looked up when a command runs.
void register_commands(CommandRegistry& registry) {
    register_microphone_commands(registry);
    register_device_commands(registry);
}

}  // namespace orvane::audio
