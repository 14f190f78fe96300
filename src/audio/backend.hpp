#pragma once
// What the capture pipeline and the device lists need of an audio input
// library, so the pipeline runs the same over PortAudio and over the
// scripted fake of the tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace orvane::audio {

using Clock = std::chrono::steady_clock;

enum class SampleFormat { i16, u16, f32, other };

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::f32;
    std::string format_name = "F32";  // as the log line and the error show it
};

// Called on the device's callback thread with one buffer of interleaved
// samples in the stream's format, and the time the buffer was handed over.
using DataCallback = std::function<void(const void* samples, std::size_t count, Clock::time_point now)>;
using ErrorCallback = std::function<void(const std::string& cause)>;

// A built input stream. Destroying it stops the device and returns only once
// no callback runs any more.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Status play() = 0;  // the failure holds the cause
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual Result<InputConfig> default_input_config() = 0;
    virtual Result<std::string> name() = 0;
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                                    ErrorCallback on_error) = 0;
};

enum class Direction { input, output };

// One device of the default host as the device lists see it.
struct HostDevice {
    std::optional<std::string> unique_id;  // none when it cannot be read
    Result<std::string> name = std::string();
    bool supports_input = false;
    bool supports_output = false;
};

// What the device lists read of the host in one go, so the defaults and the
// devices belong to the same moment.
struct HostDevices {
    std::string host;  // the lower-case name of the host (the prefix of device ids)
    std::optional<std::string> default_input_id;  // none when there is none or it cannot be read
    std::optional<std::string> default_output_id;
    std::vector<HostDevice> devices;  // in the system's order
    bool no_sound_server = false;  // no sound server took the connection: the host's own devices only
};

// Why there is no device to capture from or to list, when no sound server
// takes the connection and ALSA has no device of its own either.
inline constexpr const char* kNoSoundServerText = "no sound server is running (PulseAudio or PipeWire)";

class InputBackend {
public:
    virtual ~InputBackend() = default;
    // The default host's default input device as it is now, or nullptr when
    // there is none; the failure names a sound server that does not answer,
    // or (of kind not_found) that none runs and the host has no default input.
    virtual Result<std::unique_ptr<InputDevice>> default_input_device() = 0;
    // Asked anew on every call, so devices plugged in meanwhile are listed;
    // the failure holds the cause.
    virtual Result<HostDevices> host_devices() = 0;
    virtual Clock::time_point now() { return Clock::now(); }
    // Which sound server instance runs now (none: no server, or no such
    // thing on this backend). A stream that delivers nothing while another
    // instance, or none, runs has lost its server, even when the stream
    // itself never said so.
    virtual Result<std::optional<std::uint32_t>> sound_server_instance() { return std::optional<std::uint32_t>(); }
    // Closes a stream on a thread of its own and waits up to `bound` for it;
    // whether it closed by then. One whose close waits on the sound server
    // counts as a call to it: a close that lets its bound pass makes the
    // calls behind it fail at once instead of each waiting a bound anew.
    virtual bool close_stream(std::unique_ptr<InputStream> stream, std::chrono::milliseconds bound);
};

// Closes the stream apart, waiting up to `bound` (none: not at all).
bool close_stream_apart(std::unique_ptr<InputStream> stream, std::chrono::milliseconds bound);
// As close_stream_apart, as one of the calls to the sound server that share
// a stall (probe_sound_server, sound_server_devices).
bool close_stream_on_sound_server(std::unique_ptr<InputStream> stream, std::chrono::milliseconds bound);

// How long a sound server that accepted the connection may take to answer.
inline constexpr std::chrono::milliseconds kSoundServerDeadline{5000};

// "the sound server did not answer within 5 s" ("0.5 s" under a second).
std::string sound_server_silent_text(std::chrono::milliseconds deadline);

enum class SoundServer { absent, present };

// Whether a sound server runs (PulseAudio's API, which PipeWire desktops
// serve too): absent when none takes the connection, present once one is
// ready; one that takes it and says nothing fails with
// sound_server_silent_text. No server is ever started by asking.
Result<SoundServer> probe_sound_server(std::chrono::milliseconds deadline = kSoundServerDeadline);

// The running server's cookie, which each server start draws anew; none when
// no server runs. Fails as probe_sound_server does.
Result<std::optional<std::uint32_t>> sound_server_cookie(std::chrono::milliseconds deadline = kSoundServerDeadline);

// The PortAudio backend: capture from the default input, and lists of the
// devices PortAudio's default host (ALSA) can open. PortAudio itself is one
// for the process; `server_deadline` bounds the sound server's answer before
// PortAudio is asked, since PortAudio waits 30 s for a server that hangs.
std::shared_ptr<InputBackend> portaudio_backend(std::chrono::milliseconds server_deadline = kSoundServerDeadline);

// The sound server's own sources and sinks, as the desktop's sound settings
// show them. None when no sound server answers the connection; a server
// that fails part-way or does not answer in time is an error.
std::optional<Result<HostDevices>> sound_server_devices(std::chrono::milliseconds deadline = kSoundServerDeadline);

// What the application uses: capture through PortAudio from the system's
// default input; device lists from the sound server, or from PortAudio's
// host where no sound server runs.
std::shared_ptr<InputBackend> system_backend();
std::shared_ptr<InputBackend> make_system_backend(std::chrono::milliseconds server_deadline);

}  // namespace orvane::audio
