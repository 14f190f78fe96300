// The device lists from the sound server: one short connection per listing,
// so a microphone or headset plugged in meanwhile is in the next list.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/timeval.h>

#include <chrono>
#include <memory>

#include "audio/backend.hpp"

namespace orvane::audio {

namespace {

constexpr const char* kHost = "pulseaudio";
// A local server answers in milliseconds; one that accepts the connection
// and then says nothing must not hold the settings page for ever.
constexpr auto kServerDeadline = std::chrono::seconds(5);

// Everything one listing collects, filled by the server's callbacks.
struct Listing {
    pa_mainloop* loop = nullptr;
    HostDevices result;
    std::vector<HostDevice> sources;
    std::vector<HostDevice> sinks;
    std::optional<std::string> failure;
    int pending = 0;  // introspection operations not yet complete
    bool ready = false;
    bool timed_out = false;
};

HostDevice device_of(const char* name, const char* description, bool input) {
    HostDevice device;
    device.unique_id = std::string(name);
    // The description is what the desktop shows; the name is a fallback.
    device.name = std::string(description && *description ? description : name);
    device.supports_input = input;
    device.supports_output = !input;
    return device;
}

void one_done(Listing& listing) {
    if (--listing.pending == 0) pa_mainloop_quit(listing.loop, 0);
}

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    if (info) {
        if (info->default_source_name) listing.result.default_input_id = std::string(info->default_source_name);
        if (info->default_sink_name) listing.result.default_output_id = std::string(info->default_sink_name);
    }
    one_done(listing);
}

void on_source(pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    if (eol < 0 && !listing.failure) listing.failure = pa_strerror(pa_context_errno(context));
    if (eol != 0) return one_done(listing);
    // A monitor plays back what an output plays: nothing to speak into.
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    listing.sources.push_back(device_of(info->name, info->description, true));
}

void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    if (eol < 0 && !listing.failure) listing.failure = pa_strerror(pa_context_errno(context));
    if (eol != 0) return one_done(listing);
    listing.sinks.push_back(device_of(info->name, info->description, false));
}

void on_state(pa_context* context, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            listing.ready = true;
            listing.pending = 3;
            for (pa_operation* operation : {pa_context_get_server_info(context, on_server_info, &listing),
                                            pa_context_get_source_info_list(context, on_source, &listing),
                                            pa_context_get_sink_info_list(context, on_sink, &listing)}) {
                if (operation) {
                    pa_operation_unref(operation);
                } else {
                    if (!listing.failure) listing.failure = pa_strerror(pa_context_errno(context));
                    one_done(listing);
                }
            }
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: pa_mainloop_quit(listing.loop, 1); break;
        default: break;
    }
}

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    listing.timed_out = true;
    pa_mainloop_quit(listing.loop, 1);
}

struct LoopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextFree {
    // Disconnecting reports the state change at once: the listing the
    // callback was given may be gone by then.
    void operator()(pa_context* context) const {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

}  // namespace

std::optional<Result<HostDevices>> sound_server_devices() {
    // Declared first, so it outlives the loop and the context whose
    // callbacks hold it.
    Listing listing;
    std::unique_ptr<pa_mainloop, LoopFree> loop(pa_mainloop_new());
    if (!loop) return Result<HostDevices>(fail("the sound server's main loop could not be made"));
    pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
    std::unique_ptr<pa_context, ContextFree> context(pa_context_new(api, "Hey Orvane"));
    if (!context) return Result<HostDevices>(fail("the sound server's context could not be made"));

    listing.loop = loop.get();
    listing.result.host = kHost;
    pa_context_set_state_callback(context.get(), on_state, &listing);
    // Never start a server just to list devices: none running means none to list.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;

    struct timeval deadline {};
    pa_timeval_add(pa_gettimeofday(&deadline),
                   static_cast<pa_usec_t>(std::chrono::microseconds(kServerDeadline).count()));
    api->time_new(api, &deadline, on_deadline, &listing);

    int outcome = 0;
    pa_mainloop_run(loop.get(), &outcome);
    if (listing.timed_out) return Result<HostDevices>(fail("the sound server did not answer within 5 s"));
    // Refused before it was ready: there is no server to ask.
    if (!listing.ready) return std::nullopt;
    if (listing.pending > 0) return Result<HostDevices>(fail(pa_strerror(pa_context_errno(context.get()))));
    if (listing.failure) return Result<HostDevices>(fail(*listing.failure));
    for (auto& device : listing.sources) listing.result.devices.push_back(std::move(device));
    for (auto& device : listing.sinks) listing.result.devices.push_back(std::move(device));
    return Result<HostDevices>(std::move(listing.result));
}

}  // namespace orvane::audio
