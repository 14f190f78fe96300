// The sound server's side: whether one runs, and the device lists, each from
// one short connection, so a microphone or headset plugged in meanwhile is in
// the next list.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/timeval.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/backend.hpp"
#include "lib/stalled_service.hpp"
#include "lib/text.hpp"

namespace orvane::audio {

namespace {

constexpr const char* kHost = "pulseaudio";

// One short connection to the sound server, bounded by a deadline: a local
// server answers in milliseconds, and one that accepts the connection and
// then says nothing (stopped, or hung) must not hold the caller.
struct Connection {
    pa_mainloop* loop = nullptr;
    // Called once the server is ready; quits the loop itself when its own
    // requests are done. Without it the loop quits at once.
    std::function<void(pa_context*)> on_ready;
    bool ready = false;
    bool timed_out = false;
};

void on_state(pa_context* context, void* data) {
    auto& connection = *static_cast<Connection*>(data);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            connection.ready = true;
            if (connection.on_ready) connection.on_ready(context);
            else pa_mainloop_quit(connection.loop, 0);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: pa_mainloop_quit(connection.loop, 1); break;
        default: break;
    }
}

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto& connection = *static_cast<Connection*>(data);
    connection.timed_out = true;
    pa_mainloop_quit(connection.loop, 1);
}

struct LoopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextFree {
    // Disconnecting reports the state change at once: the connection the
    // callback was given may be gone by then.
    void operator()(pa_context* context) const {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

// What became of one connection: absent when no server took it.
struct Outcome {
    bool reached = false;
    std::optional<std::string> failure;
    int context_errno = 0;
};

// Connects, runs `connection.on_ready` once the server is ready, and returns
// when the loop is quit or the deadline passes.
Outcome run_connection(Connection& connection, std::chrono::milliseconds deadline) {
    std::unique_ptr<pa_mainloop, LoopFree> loop(pa_mainloop_new());
    if (!loop) return {true, "the sound server's main loop could not be made"};
    pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
    std::unique_ptr<pa_context, ContextFree> context(pa_context_new(api, "Hey Orvane"));
    if (!context) return {true, "the sound server's context could not be made"};

    connection.loop = loop.get();
    pa_context_set_state_callback(context.get(), on_state, &connection);
    // Never start a server just to ask it: none running means none to ask.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return {};

    struct timeval until {};
    pa_timeval_add(pa_gettimeofday(&until), static_cast<pa_usec_t>(std::chrono::microseconds(deadline).count()));
    api->time_new(api, &until, on_deadline, &connection);

    int result = 0;
    pa_mainloop_run(loop.get(), &result);
    if (connection.timed_out) return {true, sound_server_silent_text(deadline)};
    // Refused before it was ready: there is no server to ask.
    if (!connection.ready) return {};
    return {true, std::nullopt, pa_context_errno(context.get())};
}

// Everything one listing collects, filled by the server's callbacks.
struct Listing {
    pa_mainloop* loop = nullptr;
    HostDevices result;
    std::vector<HostDevice> sources;
    std::vector<HostDevice> sinks;
    std::optional<std::string> failure;
    int pending = 0;  // introspection operations not yet complete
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

void ask_for_devices(pa_context* context, Listing& listing) {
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
}

// How long a connection to a server that does not answer is kept waiting
// in the background once its caller has gone: while it waits the server
// counts as stalled, and the calls behind it fail at once.
constexpr std::chrono::seconds kStalledPatience{60};

// Every connection to the sound server, from any thread: once one lets its
// deadline pass, the others share that wait instead of each waiting anew.
StalledService& sound_server() {
    static StalledService service("the sound server");
    return service;
}

template <class Value>
Result<Value> bounded(std::chrono::milliseconds deadline, std::function<Result<Value>()> work) {
    return sound_server().call<Value>(deadline, std::move(work),
                                      fail(sound_server_silent_text(deadline), FailureKind::timed_out));
}

Result<SoundServer> probe_now() {
    Connection connection;
    const Outcome outcome = run_connection(connection, kStalledPatience);
    if (!outcome.reached) return SoundServer::absent;
    if (outcome.failure) return fail(*outcome.failure);
    return SoundServer::present;
}

Result<std::optional<std::uint32_t>> cookie_now() {
    struct Asked {
        pa_mainloop* loop = nullptr;
        std::optional<std::uint32_t> cookie;
    } asked;
    Connection connection;
    connection.on_ready = [&](pa_context* context) {
        asked.loop = connection.loop;
        auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
            auto& asked = *static_cast<Asked*>(data);
            if (info) asked.cookie = info->cookie;
            pa_mainloop_quit(asked.loop, 0);
        };
        pa_operation* operation = pa_context_get_server_info(context, on_info, &asked);
        if (operation) pa_operation_unref(operation);
        else pa_mainloop_quit(connection.loop, 1);
    };
    const Outcome outcome = run_connection(connection, kStalledPatience);
    if (!outcome.reached) return std::optional<std::uint32_t>();
    if (outcome.failure) return fail(*outcome.failure);
    if (!asked.cookie) return fail(pa_strerror(outcome.context_errno));
    return asked.cookie;
}

// None when no server takes the connection.
Result<std::optional<HostDevices>> devices_now() {
    // Declared first, so it outlives the loop and the context whose
    // callbacks hold it.
    Listing listing;
    listing.result.host = kHost;
    Connection connection;
    connection.on_ready = [&](pa_context* context) {
        listing.loop = connection.loop;
        ask_for_devices(context, listing);
    };
    const Outcome outcome = run_connection(connection, kStalledPatience);
    if (!outcome.reached) return std::optional<HostDevices>();
    if (outcome.failure) return fail(*outcome.failure);
    if (listing.pending > 0) return fail(pa_strerror(outcome.context_errno));
    if (listing.failure) return fail(*listing.failure);
    for (auto& device : listing.sources) listing.result.devices.push_back(std::move(device));
    for (auto& device : listing.sinks) listing.result.devices.push_back(std::move(device));
    return std::optional<HostDevices>(std::move(listing.result));
}

}  // namespace

std::string sound_server_silent_text(std::chrono::milliseconds deadline) {
    return "the sound server did not answer within " + text::seconds_text(deadline) + " s";
}

Result<SoundServer> probe_sound_server(std::chrono::milliseconds deadline) {
    return bounded<SoundServer>(deadline, probe_now);
}

Result<std::optional<std::uint32_t>> sound_server_cookie(std::chrono::milliseconds deadline) {
    return bounded<std::optional<std::uint32_t>>(deadline, cookie_now);
}

bool close_stream_on_sound_server(std::unique_ptr<InputStream> stream, std::chrono::milliseconds bound) {
    if (!stream) return true;
    auto held = std::make_shared<std::unique_ptr<InputStream>>(std::move(stream));
    // Whoever takes it first closes it: the call, or the caller when the
    // call was refused behind a stall and never ran.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    auto closed = sound_server().call<Unit>(
        bound,
        [held, taken]() -> Status {
            if (!taken->exchange(true)) held->reset();
            return success();
        },
        fail(sound_server_silent_text(bound), FailureKind::timed_out));
    if (closed.ok()) return true;
    if (!taken->exchange(true)) close_stream_apart(std::move(*held), {});
    return false;
}

std::optional<Result<HostDevices>> sound_server_devices(std::chrono::milliseconds deadline) {
    auto listed = bounded<std::optional<HostDevices>>(deadline, devices_now);
    if (!listed.ok()) return Result<HostDevices>(listed.failure());
    if (!listed.value()) return std::nullopt;
    return Result<HostDevices>(std::move(*listed.value()));
}

}  // namespace orvane::audio
