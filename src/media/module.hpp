#pragma once
// Other media players and the media-control permission: pausing the players
// that are running, and the permission's status, request, settings and reset.
// No command of this module fails; every outcome is in its result.
#include <string>

#include "lib/command.hpp"
#include "lib/json.hpp"

namespace orvane::media {

inline constexpr const char* platform_name = "linux";

struct MediaActionResult {
    bool attempted = false;  // false only when nothing could be started
    std::string detail;
};

struct MediaPermissionStatus {
    bool available = false;  // whether the platform has such a permission at all
    bool granted = false;
    std::string detail;
};

json::Json to_json(const MediaActionResult& result);
json::Json to_json(const MediaPermissionStatus& status);

MediaActionResult pause_other_media();
MediaActionResult open_system_media_control_settings();
MediaActionResult reset_system_media_control_permission();
MediaActionResult request_system_media_control_permission();
MediaPermissionStatus get_system_media_control_permission_status();

void register_commands(orvane::CommandRegistry& registry);

}  // namespace orvane::media
