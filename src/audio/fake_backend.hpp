#pragma once
// A scripted sound card: the test decides the default device, its format,
// rate and channels, the failures, the device lists, the clock, and exactly
// which buffers arrive when. Buffers are handed to the stream's callback on
// the caller's thread, or by a feeder thread for runs against real time.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "audio/backend.hpp"

namespace orvane::audio {

struct FakeScript {
    bool has_device = true;
    std::optional<std::string> device_error;  // the default device cannot be asked for
    Result<InputConfig> config = InputConfig{16000, 1, SampleFormat::i16, "I16"};
    Result<std::string> name = std::string("Fake Microphone");
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;

    std::string host = "fake";
    std::optional<std::string> default_input_id;
    std::optional<std::string> default_output_id;
    Result<std::vector<HostDevice>> devices = std::vector<HostDevice>{};

    // When set, every started stream gets a thread that delivers the
    // buffers this returns, one every `feed_period`, until the stream goes.
    std::function<std::vector<std::int16_t>()> feed_i16;
    std::chrono::microseconds feed_period{200};
};

// What the test holds of a built stream; the stream itself belongs to the
// pipeline.
class FakeStreamControl {
public:
    // Runs the data callback with this buffer if the stream is playing;
    // false when it is not (never started, or already released).
    bool deliver_bytes(const void* samples, std::size_t count, Clock::time_point now);
    template <class Sample>
    bool deliver(std::span<const Sample> samples, Clock::time_point now) {
        return deliver_bytes(samples.data(), samples.size(), now);
    }
    template <class Sample>
    bool deliver(const std::vector<Sample>& samples, Clock::time_point now) {
        return deliver(std::span<const Sample>(samples), now);
    }
    // Makes the buffer only when it will be delivered, so a generator that
    // counts samples sees exactly the delivered ones.
    bool deliver_generated(const std::function<std::vector<std::int16_t>()>& next);
    void report_error(const std::string& cause);
    bool playing();

private:
    friend class FakeInputStream;
    friend class FakeInputDevice;
    std::mutex mutex_;  // held while a callback runs, like a device's stop
    DataCallback on_data_;
    ErrorCallback on_error_;
    bool playing_ = false;
    bool released_ = false;
};

class FakeBackend : public InputBackend {
public:
    // Changed directly while nothing else looks at it, or through
    // update_script while the stream watcher may reopen a stream.
    FakeScript script;
    void update_script(const std::function<void(FakeScript&)>& change);

    Result<std::unique_ptr<InputDevice>> default_input_device() override;
    Result<HostDevices> host_devices() override {
        if (!script.devices.ok()) return script.devices.failure();
        return HostDevices{script.host, script.default_input_id, script.default_output_id, script.devices.value()};
    }

    Clock::time_point now() override;
    void set_now(Clock::time_point now);
    void advance(std::chrono::nanoseconds step);

    // The most recently built stream, or nullptr.
    std::shared_ptr<FakeStreamControl> last_stream();
    int streams_alive() const { return alive_.load(); }
    int streams_built() const { return built_.load(); }

private:
    friend class FakeInputDevice;
    friend class FakeInputStream;
    std::mutex mutex_;
    Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1000));
    std::shared_ptr<FakeStreamControl> last_;
    std::atomic<int> alive_{0};
    std::atomic<int> built_{0};
};

}  // namespace orvane::audio
