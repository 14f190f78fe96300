#include "app/lanes.hpp"

#include "shortcuts/x11_shortcuts.hpp"

namespace orvane::app {

namespace {

struct LaneRow {
    const char* lane;
    std::vector<const char*> commands;
};

// One lane per outside service, so a hung service holds only its own
// commands, and those stay in the order the page sent them (the settings'
// load before their save, a start before its stop).
std::vector<LaneRow> lane_rows() {
    return {
        // The settings: their folder, which may be a mount that stops
        // answering, and their secrets in the Secret Service.
        {"settings-file", {"load_provider_settings", "save_provider_settings"}},
        // The Secret Service alone: a settings folder that does not answer
        // holds none of these.
        {"secret-service", {"get_desktop_session_token", "set_desktop_session_token", "clear_desktop_session_token"}},
        // PortAudio on the sound server: the stream and the device lists,
        // which PortAudio does not allow from two threads at once.
        {"sound-server", {"start_listening", "stop_listening", "list_input_devices", "list_output_devices"}},
        // What was captured: memory only, apart from the stream. Not behind
        // the sound server, so a start that hangs neither holds the gate nor
        // the level meter; the page awaits its start before its first press.
        // Off the main thread still, as a stream stopping under the audio
        // state lock holds these too.
        {"capture", {"push_to_talk", "clear_captured_audio", "get_captured_audio", "get_recent_audio_level"}},
        // `pactl`, a child process of its own.
        {"input-volume", {"get_system_input_volume", "set_system_input_volume"}},
        // The players over MPRIS, and the permission commands beside them.
        {"media",
         {"pause_other_media", "open_system_media_control_settings", "reset_system_media_control_permission",
          "request_system_media_control_permission", "get_system_media_control_permission_status"}},
    };
}

}  // namespace

CommandLanes command_lanes(bool shortcut_portal_session) {
    CommandLanes lanes;
    for (const auto& row : lane_rows())
        for (const char* command : row.commands) lanes.emplace(command, row.lane);
    // The desktop portal waits for its own dialog: the registration, and the
    // portal's signals it subscribes to, live on a lane. The X11 grab stays
    // on the main thread, where its display connection is served.
    if (shortcut_portal_session) lanes.emplace("register_push_to_talk_shortcut", "desktop-portal");
    return lanes;
}

CommandLanes command_lanes() { return command_lanes(shortcuts::wayland_session()); }

}  // namespace orvane::app
