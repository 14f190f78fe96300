// The input backend over PortAudio's default host API (ALSA on Linux, which
// reaches PulseAudio or PipeWire through their ALSA plugins), and the
// application's backend that lists the sound server's devices beside it.
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "audio/backend.hpp"
#include "lib/text.hpp"

namespace orvane::audio {

namespace {

// PortAudio is not thread-safe: every call into it holds this lock, from
// whichever thread the commands and the stream watcher run on. The stream's
// own callbacks never take it, since closing a stream waits for them.
std::mutex& portaudio_lock() {
    static std::mutex lock;
    return lock;
}

// One PortAudio initialisation and the device list it read. The list is
// fixed at the start, so a sound server or a microphone that came later is
// only found by a fresh session; one is started when nothing holds the
// current one, unless the current one already reaches a sound server that
// still answers (its device forwards to whatever the server's default is).
// Each fresh start also costs memory its termination does not give back
// (the ALSA configuration it loads), so the listings keep the session they
// find. The session is kept until exit (and past it by a stream still open
// then). A failed initialisation is not kept: the next use tries again.
class PaSession {
public:
    // The lock must be held.
    static Result<std::shared_ptr<PaSession>> current(std::optional<SoundServer> server_now) {
        static std::shared_ptr<PaSession> shared;
        if (shared && server_now && shared.use_count() == 1 && !shared->still_serves(*server_now)) shared.reset();
        if (shared) return shared;
        const PaError error = Pa_Initialize();
        if (error != paNoError) return fail(Pa_GetErrorText(error));
        shared = std::shared_ptr<PaSession>(new PaSession(server_now.value_or(SoundServer::absent)));
        return shared;
    }
    // Runs under the lock: only `current` and the exit drop the last reference.
    ~PaSession() { Pa_Terminate(); }

private:
    explicit PaSession(SoundServer server) : server_(server) {}

    bool still_serves(SoundServer server_now) const {
        if (server_ != SoundServer::present || server_now != SoundServer::present) return false;
        const PaHostApiInfo* host = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
        return host && host->defaultInputDevice != paNoDevice;
    }

    SoundServer server_;  // whether a sound server answered when it started
};

constexpr unsigned long kBuffersPerSecond = 50;

PaSampleFormat portaudio_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::i16: return paInt16;
        case SampleFormat::f32: return paFloat32;
        default: return 0;
    }
}

class PaInputStream : public InputStream {
public:
    PaInputStream(std::shared_ptr<PaSession> session, DataCallback on_data, ErrorCallback on_error,
                  std::uint16_t channels)
        : session_(std::move(session)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)),
          channels_(channels) {}

    ~PaInputStream() override {
        if (!stream_) return;
        stopping_ = true;
        // Abort rather than stop: a graceful stop waits for the device to
        // hand over one more buffer, which a silent source may never do.
        // Either way no callback runs once it returns. Aborting touches this
        // stream alone, and may wait long on a sound server that died or
        // stopped under it, so it runs outside the lock: PortAudio goes on
        // for everyone else meanwhile (this stream's session stays, so
        // nothing terminates PortAudio under it).
        Pa_AbortStream(stream_);
        std::lock_guard lock(portaudio_lock());
        Pa_CloseStream(stream_);
    }

    // The lock must be held.
    Status open(PaDeviceIndex device, const InputConfig& config, PaTime latency) {
        PaStreamParameters parameters{};
        parameters.device = device;
        parameters.channelCount = config.channels;
        parameters.sampleFormat = portaudio_format(config.format);
        parameters.suggestedLatency = latency;
        if (parameters.sampleFormat == 0) return fail("sample format " + config.format_name + " is not supported");
        // Under a sound server the host's own buffers are a few milliseconds
        // long; PortAudio regroups them into buffers of a fixed 20 ms, so the
        // chunk broadcast and the providers' messages run at 50 a second.
        const unsigned long frames = std::max<unsigned long>(1, config.sample_rate / kBuffersPerSecond);
        const PaError error = Pa_OpenStream(&stream_, &parameters, nullptr, config.sample_rate, frames, paNoFlag,
                                            &PaInputStream::on_buffer, this);
        if (error != paNoError) {
            stream_ = nullptr;
            return fail(Pa_GetErrorText(error));
        }
        Pa_SetStreamFinishedCallback(stream_, &PaInputStream::on_finished);
        return success();
    }

    Status play() override {
        std::lock_guard lock(portaudio_lock());
        const PaError error = Pa_StartStream(stream_);
        if (error != paNoError) return fail(Pa_GetErrorText(error));
        return success();
    }

private:
    static int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                         PaStreamCallbackFlags, void* self_ptr) {
        auto* self = static_cast<PaInputStream*>(self_ptr);
        const std::size_t count = input ? frames * self->channels_ : 0;
        self->on_data_(input, count, Clock::now());
        return paContinue;
    }

    // Runs when the stream ends; only an end we did not ask for is an error.
    static void on_finished(void* self_ptr) {
        auto* self = static_cast<PaInputStream*>(self_ptr);
        if (!self->stopping_) self->on_error_("the input stream stopped unexpectedly");
    }

    std::shared_ptr<PaSession> session_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::uint16_t channels_;
    PaStream* stream_ = nullptr;
    std::atomic<bool> stopping_{false};
};

class PaInputDevice : public InputDevice {
public:
    PaInputDevice(std::shared_ptr<PaSession> session, PaDeviceIndex index)
        : session_(std::move(session)), index_(index) {}

    Result<InputConfig> default_input_config() override {
        std::lock_guard lock(portaudio_lock());
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return fail("the device is no longer available");
        if (info->maxInputChannels <= 0) return fail("the device has no input channels");
        InputConfig config;
        config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        // A sound server's device offers up to 32 channels and fills the ones
        // beyond the source's own with silence, which the down-mix would
        // average in; stereo (or mono) is the device's natural format.
        config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        // PortAudio converts to any format; 32-bit float is its own.
        config.format = SampleFormat::f32;
        config.format_name = "F32";
        return config;
    }

    Result<std::string> name() override {
        std::lock_guard lock(portaudio_lock());
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info || !info->name) return fail("the device is no longer available");
        return std::string(info->name);
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                            ErrorCallback on_error) override {
        std::lock_guard lock(portaudio_lock());
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return fail("the device is no longer available");
        auto stream =
            std::make_unique<PaInputStream>(session_, std::move(on_data), std::move(on_error), config.channels);
        ORVANE_TRY_STATUS(stream->open(index_, config, info->defaultLowInputLatency));
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    std::shared_ptr<PaSession> session_;
    PaDeviceIndex index_;
};

class PortAudioBackend : public InputBackend {
public:
    explicit PortAudioBackend(std::chrono::milliseconds server_deadline) : server_deadline_(server_deadline) {}

    Result<std::unique_ptr<InputDevice>> default_input_device() override {
        // Asked first and apart: PortAudio would wait 30 s for a server that
        // hangs, and then blame the device.
        ORVANE_TRY(server, probe_sound_server(server_deadline_));
        std::lock_guard lock(portaudio_lock());
        auto session = PaSession::current(server);
        const PaHostApiInfo* host = session.ok() ? Pa_GetHostApiInfo(Pa_GetDefaultHostApi()) : nullptr;
        if (!host || host->defaultInputDevice == paNoDevice) {
            if (server == SoundServer::absent) return fail(kNoSoundServerText, FailureKind::not_found);
            return std::unique_ptr<InputDevice>();
        }
        return std::unique_ptr<InputDevice>(
            std::make_unique<PaInputDevice>(std::move(session).value(), host->defaultInputDevice));
    }

    Result<std::optional<std::uint32_t>> sound_server_instance() override {
        return sound_server_cookie(server_deadline_);
    }

    // ALSA's PulseAudio plugin waits on the server to close a stream.
    bool close_stream(std::unique_ptr<InputStream> stream, std::chrono::milliseconds bound) override {
        return close_stream_on_sound_server(std::move(stream), bound);
    }

    Result<HostDevices> host_devices() override {
        std::lock_guard lock(portaudio_lock());
        ORVANE_TRY(session, PaSession::current(std::nullopt));
        const PaHostApiIndex host_index = Pa_GetDefaultHostApi();
        if (host_index < 0) return fail(Pa_GetErrorText(host_index));
        const PaHostApiInfo* host = Pa_GetHostApiInfo(host_index);
        if (!host) return fail("the default host is not available");
        HostDevices listing;
        listing.host = host->name ? text::to_lower_ascii(host->name) : "portaudio";
        listing.default_input_id = device_name(host->defaultInputDevice);
        listing.default_output_id = device_name(host->defaultOutputDevice);
        for (int i = 0; i < host->deviceCount; ++i) {
            const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(host_index, i);
            if (index < 0) return fail(Pa_GetErrorText(index));
            const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
            HostDevice device;
            if (info && info->name) {
                // An ALSA device's name is also how the system addresses it.
                device.unique_id = std::string(info->name);
                device.name = std::string(info->name);
                device.supports_input = info->maxInputChannels > 0;
                device.supports_output = info->maxOutputChannels > 0;
            } else {
                device.name = fail("device " + std::to_string(index) + " has no description");
            }
            listing.devices.push_back(std::move(device));
        }
        return listing;
    }

private:
    // The lock must be held.
    static std::optional<std::string> device_name(PaDeviceIndex index) {
        if (index == paNoDevice) return std::nullopt;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (!info || !info->name) return std::nullopt;
        return std::string(info->name);
    }

    std::chrono::milliseconds server_deadline_;
};

class SystemBackend : public InputBackend {
public:
    explicit SystemBackend(std::chrono::milliseconds server_deadline)
        : server_deadline_(server_deadline), portaudio_(portaudio_backend(server_deadline)) {}

    Result<std::unique_ptr<InputDevice>> default_input_device() override { return portaudio_->default_input_device(); }
    Result<std::optional<std::uint32_t>> sound_server_instance() override {
        return portaudio_->sound_server_instance();
    }
    bool close_stream(std::unique_ptr<InputStream> stream, std::chrono::milliseconds bound) override {
        return portaudio_->close_stream(std::move(stream), bound);
    }

    Result<HostDevices> host_devices() override {
        if (auto served = sound_server_devices(server_deadline_)) return std::move(*served);
        ORVANE_TRY(listing, portaudio_->host_devices());
        listing.no_sound_server = true;
        return listing;
    }

private:
    std::chrono::milliseconds server_deadline_;
    std::shared_ptr<InputBackend> portaudio_;
};

}  // namespace

std::shared_ptr<InputBackend> portaudio_backend(std::chrono::milliseconds server_deadline) {
    return std::make_shared<PortAudioBackend>(server_deadline);
}

std::shared_ptr<InputBackend> make_system_backend(std::chrono::milliseconds server_deadline) {
    return std::make_shared<SystemBackend>(server_deadline);
}

std::shared_ptr<InputBackend> system_backend() {
    static const std::shared_ptr<InputBackend> backend = make_system_backend(kSoundServerDeadline);
    return backend;
}

}  // namespace orvane::audio
