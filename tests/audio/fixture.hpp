/*
 * Runs the audio pipeline in a test process without hardware or an event loop. Rig ties a fake
 * backend, an event recorder and an application handle to one runtime state. A test calls start,
 * then ptt, then feed, and reads the outcome through captured, level_events or the state itself.
 * The helpers turn error results into exceptions, which fail the running test.
 */
#pragma once
// The pipeline over the scripted sound card, with an application handle
// whose events are counted instead of delivered.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "audio/fake_backend.hpp"
#include "audio/module.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "tests/support/recording_events.hpp"

namespace orvane::audio::testing {

using orvane::testing::RecordingEvents;

// Runs the work on the caller's thread before post returns, so its effects are visible at once and
// no loop has to be pumped.
class InlineMainThread : public MainThread {
public:
    void post(std::function<void()> work) override { work(); }
};

// Declaration order matters: members are initialised in that order, and state is built from app
// and backend, while app takes events, main and io. Moving state above them would use members that
// do not exist yet.
struct Rig {
    explicit Rig(StreamWatchTimings timings = {})
        : state(app.states().manage<AudioRuntimeState>(backend, timings)) {}

    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    RecordingEvents events;
    InlineMainThread main;
    boost::asio::io_context io;
    AppHandle app{events, main, io};
    AudioRuntimeState& state;
    CommandRegistry registry = [] {
        CommandRegistry r;
        register_commands(r);
        return r;
    }();

    // Runs a page command by name, as the dispatcher would.
    CommandResult call(const std::string& name, json::Value args = json::Value::object()) {
        // An unregistered name makes at() throw std::out_of_range.
        return registry.slots_.at(name).sync(CallArgs{name, std::move(args)}, app);
    }
    AudioStatus start() {
        auto status = start_listening(state, app);
        if (!status.ok()) throw std::runtime_error(status.error());
        return status.value();
    }
    AudioStatus ptt(bool down, std::optional<bool> seed = std::nullopt) {
        auto status = push_to_talk(state, down, seed);
        if (!status.ok()) throw std::runtime_error(status.error());
        return status.value();
    }
    // Needs a stream opened by an earlier start. The buffer is stamped with the fake backend's own
    // clock.
    template <class Sample>
    void feed(const std::vector<Sample>& samples) {
        if (!backend->last_stream()->deliver(samples, backend->now())) throw std::runtime_error("stream not playing");
    }
    std::vector<std::int16_t> captured() {
        auto bytes = captured_pcm_le_bytes(state);
        if (!bytes.ok()) throw std::runtime_error(bytes.error());
        std::vector<std::int16_t> samples(bytes->size() / 2);
        // Low byte first. The casts to uint8_t stop a negative char from sign-extending over the
        // high byte: F9 FF becomes 249 | 65280 = 65529, which is -7 as int16.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>((*bytes)[2 * i]) |
                                                   (static_cast<std::uint8_t>((*bytes)[2 * i + 1]) << 8));
        return samples;
    }
    // Without a payload every "audio.level" event counts; with one, only events whose text matches
    // it exactly.
    std::size_t level_events(std::optional<std::string> payload = std::nullopt) {
        std::size_t n = 0;
        for (const auto& e : events.events()) n += e.first == "audio.level" && (!payload || e.second == *payload);
        return n;
    }
};

// Wraps at 30000 to stay inside int16, so values equal their indexes only for start 0 and up to
// 30000 samples.
inline std::vector<std::int16_t> ramp(std::size_t count, int start = 0) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>((start + static_cast<int>(i)) % 30000);
    return out;
}

}  // namespace orvane::audio::testing
