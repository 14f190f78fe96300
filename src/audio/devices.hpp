#pragma once
// The device lists of the settings page: every device of the default host
// that supports a direction, marked when it is the system's default.
#include <string>
#include <vector>

#include "audio/backend.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::audio {

struct AudioDeviceInfo {
    std::string id;  // "<host>:<unique id>", or the list position when the id cannot be read
    std::string name;
    bool is_default = false;
};
json::Json to_json(const AudioDeviceInfo& device);

Result<std::vector<AudioDeviceInfo>> list_devices(InputBackend& backend, Direction direction);

}  // namespace orvane::audio
