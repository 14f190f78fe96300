/*
 * Simulates an input device whose buffers and errors are triggered by the test. The backend hands
 * out a device holding a copy of the script, the device builds a stream, and the stream shares a
 * control object with the test. Buffers go through that control, whose mutex guards the playing
 * and released flags and is held during callbacks. The control may outlive its stream, after which
 * it delivers nothing.
 */
#include "audio/fake_backend.hpp"

namespace orvane::audio {

class FakeInputStream : public InputStream {
public:
    FakeInputStream(FakeBackend& backend, std::shared_ptr<FakeStreamControl> control, FakeScript script)
        : backend_(backend), control_(std::move(control)), script_(std::move(script)) {
        ++backend_.alive_;
    }

    // The feeder is joined before the control's mutex is taken, because it needs that mutex to
    // deliver; the other order could deadlock. Taking the mutex then waits for a callback still
    // running on another thread, and once released_ is set no further one starts. A callback must
    // therefore not destroy its own stream.
    ~FakeInputStream() override {
        stop_feeding_ = true;
        if (feeder_.joinable()) feeder_.join();
        std::lock_guard lock(control_->mutex_);
        control_->playing_ = false;
        control_->released_ = true;
        --backend_.alive_;
    }

    Status play() override {
        if (script_.play_error) return fail(*script_.play_error);
        {
            // Set before the feeder starts, so that its first buffer is not refused.
            std::lock_guard lock(control_->mutex_);
            control_->playing_ = true;
        }
        if (script_.feed_i16) {
            feeder_ = std::thread([this] {
                while (!stop_feeding_) {
                    control_->deliver_generated(script_.feed_i16);
                    std::this_thread::sleep_for(script_.feed_period);
                }
            });
        }
        return success();
    }

private:
    FakeBackend& backend_;
    std::shared_ptr<FakeStreamControl> control_;
    FakeScript script_;
    std::atomic<bool> stop_feeding_{false};
    std::thread feeder_;
};

class FakeInputDevice : public InputDevice {
public:
    FakeInputDevice(FakeBackend& backend, FakeScript script) : backend_(backend), script_(std::move(script)) {}

    Result<InputConfig> default_input_config() override { return script_.config; }
    Result<std::string> name() override { return script_.name; }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig&, DataCallback on_data,
                                                            ErrorCallback on_error) override {
        if (script_.build_error) return fail(*script_.build_error);
        auto control = std::make_shared<FakeStreamControl>();
        control->on_data_ = std::move(on_data);
        control->on_error_ = std::move(on_error);
        {
            // Only the pointer swap needs the backend's mutex; the counters are atomic.
            std::lock_guard lock(backend_.mutex_);
            backend_.last_ = control;
        }
        ++backend_.built_;
        return std::unique_ptr<InputStream>(std::make_unique<FakeInputStream>(backend_, control, script_));
    }

private:
    FakeBackend& backend_;
    FakeScript script_;
};

// The mutex is not recursive, so on_data_ must not call back into this control.
bool FakeStreamControl::deliver_bytes(const void* samples, std::size_t count, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!playing_ || released_) return false;
    on_data_(samples, count, now);
    return true;
}

// The buffer carries the real clock's time, not the backend's settable one, so set_now and advance
// do not affect fed streams.
bool FakeStreamControl::deliver_generated(const std::function<std::vector<std::int16_t>()>& next) {
    std::lock_guard lock(mutex_);
    if (!playing_ || released_) return false;
    const auto buffer = next();
    on_data_(buffer.data(), buffer.size(), Clock::now());
    return true;
}

void FakeStreamControl::report_error(const std::string& cause) {
    std::lock_guard lock(mutex_);
    // Unlike data, an error also gets through before play, since a stream may fail at any point
    // until it is released.
    if (!released_) on_error_(cause);
}

bool FakeStreamControl::playing() {
    std::lock_guard lock(mutex_);
    return playing_ && !released_;
}

void FakeBackend::update_script(const std::function<void(FakeScript&)>& change) {
    std::lock_guard lock(mutex_);
    change(script);
}

// The script is copied under the lock, so a later update_script affects only devices asked for
// afterwards; existing devices and streams keep their copy. A missing device is a successful
// result holding a null pointer, distinct from device_error, which is a failure.
Result<std::unique_ptr<InputDevice>> FakeBackend::default_input_device() {
    FakeScript now;
    {
        std::lock_guard lock(mutex_);
        now = script;
    }
    if (now.device_error) return fail(*now.device_error);
    if (!now.has_device) return std::unique_ptr<InputDevice>();
    return std::unique_ptr<InputDevice>(std::make_unique<FakeInputDevice>(*this, std::move(now)));
}

Clock::time_point FakeBackend::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

void FakeBackend::set_now(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    now_ = now;
}

void FakeBackend::advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
}

std::shared_ptr<FakeStreamControl> FakeBackend::last_stream() {
    std::lock_guard lock(mutex_);
    return last_;
}

}  // namespace orvane::audio
