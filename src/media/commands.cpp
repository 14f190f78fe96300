/*
 * Exposes the media functions as named synchronous commands. A handler calls its plain function,
 * gets a small result struct back, and to_json turns that into an object tagged with the platform,
 * which goes out as raw JSON. Pausing is handed to the MPRIS code, the permission request and
 * status ask the accessibility functions, and opening settings or resetting answer with a fixed
 * refusal.
 */
#include <optional>

#include "lib/record.hpp"
#include "media/module.hpp"
#include "media/mpris.hpp"
#include "orvane_accessibility.h"

namespace orvane::media {

namespace {

// Linux has no per-application media-control grant, so there is no settings
// pane to open and no stored decision to reset.
constexpr const char* no_permission_cause = "Linux grants media control to every application of the session";

struct MediaPauseRequest {
    std::optional<bool> allow_media_key_fallback;
};

Result<MediaPauseRequest> read_media_pause_request(const json::Value& value) {
    using R = MediaPauseRequest;
    return json::read_record<R>(value, "MediaPauseRequest",
                                {json::field("allowMediaKeyFallback", &R::allow_media_key_fallback)});
}

}  // namespace

json::Json to_json(const MediaActionResult& result) {
    return json::Json{{"platform", platform_name}, {"attempted", result.attempted}, {"detail", result.detail}};
}

json::Json to_json(const MediaPermissionStatus& status) {
    return json::Json{{"platform", platform_name},
                      {"available", status.available},
                      {"granted", status.granted},
                      {"detail", status.detail}};
}

// Takes the default bound, so the calling thread can be held for up to about 3 seconds while the
// bus and the players answer.
MediaActionResult pause_other_media() { return pause_playing_mpris_players(); }

// `attempted` is false because nothing is started; the detail carries the reason after the colon.
MediaActionResult open_system_media_control_settings() {
    return {false, std::string("failed to open privacy settings: ") + no_permission_cause};
}

MediaActionResult reset_system_media_control_permission() {
    return {false, std::string("failed to reset Accessibility grant: ") + no_permission_cause};
}

// `attempted` is true on both paths, so only the detail tells a grant that already existed from a
// request just made.
MediaActionResult request_system_media_control_permission() {
    if (orvane_request_accessibility_permission()) return {true, "system accessibility permission is already granted"};
    return {true, "requested system accessibility permission for media control"};
}

// `available` stays false whatever `granted` says, since the platform has no such permission. The
// braces fill the struct by field order: swapping its two bools would still compile and exchange
// their meaning.
MediaPermissionStatus get_system_media_control_permission_status() {
    const bool granted = orvane_is_accessibility_trusted();
    return {false, granted,
            granted ? "system accessibility permission is granted"
                    : "system accessibility permission is required for media control"};
}

void register_commands(CommandRegistry& registry) {
    // The argument is decoded first, so a malformed request returns its error before any player is
    // told to pause.
    registry.add_sync("pause_other_media", [](const CallArgs& call, AppHandle&) -> CommandResult {
        // The fallback flag is decoded so that a wrong type is refused; the
        // pause is the same whatever it says.
        ORVANE_TRY_STATUS(optional_arg<MediaPauseRequest>(call, "request", read_media_pause_request));
        return json::raw(to_json(pause_other_media()));
    });
    registry.add_sync("open_system_media_control_settings", [](const CallArgs&, AppHandle&) -> CommandResult {
        return json::raw(to_json(open_system_media_control_settings()));
    });
    registry.add_sync("reset_system_media_control_permission", [](const CallArgs&, AppHandle&) -> CommandResult {
        return json::raw(to_json(reset_system_media_control_permission()));
    });
    registry.add_sync("request_system_media_control_permission", [](const CallArgs&, AppHandle&) -> CommandResult {
        return json::raw(to_json(request_system_media_control_permission()));
    });
    registry.add_sync("get_system_media_control_permission_status", [](const CallArgs&, AppHandle&) -> CommandResult {
        return json::raw(to_json(get_system_media_control_permission_status()));
    });
}

}  // namespace orvane::media
