/*
 * Builds the list of input or output devices from a single listing of the backend, and turns an
 * entry into JSON. Ids and the default mark come from that same listing, so they agree with each
 * other.
 */
#include "audio/devices.hpp"

namespace orvane::audio {

json::Json to_json(const AudioDeviceInfo& device) {
    return json::Json{{"id", device.id}, {"name", device.name}, {"isDefault", device.is_default}};
}

Result<std::vector<AudioDeviceInfo>> list_devices(InputBackend& backend, Direction direction) {
    auto host_devices = backend.host_devices();
    if (!host_devices.ok()) return fail("failed to enumerate audio devices: " + host_devices.error());
    const HostDevices& listing = host_devices.value();
    const std::string& host = listing.host;
    const auto& default_uid = direction == Direction::input ? listing.default_input_id : listing.default_output_id;
    // Prefixed like the ids below, so the two compare as whole strings; without a default, no
    // device is marked.
    const std::optional<std::string> default_id =
        default_uid ? std::optional<std::string>(host + ":" + *default_uid) : std::nullopt;

    std::vector<AudioDeviceInfo> listed;
    for (const HostDevice& device : listing.devices) {
        const bool supported = direction == Direction::input ? device.supports_input : device.supports_output;
        // Skipping comes before the name check, so an unreadable name on an output-only device
        // cannot fail the input list.
        if (!supported) continue;
        if (!device.name.ok()) return fail("failed to read audio device description: " + device.name.error());
        AudioDeviceInfo info;
        // The fallback counts listed devices, not skipped ones, so it can change between calls.
        info.id = device.unique_id ? host + ":" + *device.unique_id : std::to_string(listed.size());
        info.name = device.name.value();
        info.is_default = default_id && *default_id == info.id;
        listed.push_back(std::move(info));
    }
    // An empty list is an error only when no sound server runs; otherwise it is a valid answer.
    if (listed.empty() && listing.no_sound_server)
        return fail(std::string(kNoSoundServerText) + ": no " +
                    (direction == Direction::input ? "input" : "output") + " devices found");
    return listed;
}

}  // namespace orvane::audio
