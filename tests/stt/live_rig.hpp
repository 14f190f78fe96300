#pragma once
// The capture pipeline over the scripted sound card, an application handle
// that records events, and a way to run one streaming call on a thread of
// its own while the test drives the capture.
#include <chrono>
#include <cstdint>
#include <atomic>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/fake_backend.hpp"
#include "audio/module.hpp"
#include "lib/app.hpp"
#include "lib/json.hpp"
#include "stt/common.hpp"
#include "tests/kit/run.hpp"
#include "tests/lib/test_support.hpp"

namespace orvane::stt {

// Found by argument lookup, for comparing recorded events.
inline bool operator==(const TranscriptEvent& a, const TranscriptEvent& b) {
    return a.turn_id == b.turn_id && a.transcript == b.transcript && a.delta == b.delta && a.is_final == b.is_final;
}

inline std::ostream& operator<<(std::ostream& out, const TranscriptEvent& e) { return out << json::dump(to_json(e)); }

}  // namespace orvane::stt

namespace orvane::stt::testing {

class InlineMainThread : public MainThread {
public:
    void post(std::function<void()> work) override { work(); }
};

struct LiveRig {
    LiveRig() {
        auto status = audio::start_listening(state, app);
        if (!status.ok()) throw std::runtime_error(status.error());
    }

    void capture(bool on) {
        auto status = audio::push_to_talk(state, on, std::nullopt);
        if (!status.ok()) throw std::runtime_error(status.error());
    }
    // One device buffer; it reaches the capture and the broadcast while capture is on.
    void push(const std::vector<std::int16_t>& samples) {
        if (!backend->last_stream()->deliver(samples, backend->now())) throw std::runtime_error("stream not playing");
    }
    std::string captured_bytes() {
        auto bytes = audio::captured_pcm_le_bytes(state);
        if (!bytes.ok()) throw std::runtime_error(bytes.error());
        return bytes.value();
    }

    // The payloads of "stt.transcript", each checked to be followed by the
    // same payload as "stt-transcript".
    std::vector<TranscriptEvent> transcript_events() {
        std::vector<TranscriptEvent> found;
        const auto all = events.events();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].first != "stt.transcript") continue;
            if (i + 1 >= all.size() || all[i + 1].first != "stt-transcript" || all[i + 1].second != all[i].second)
                throw std::runtime_error("stt.transcript without its twin: " + all[i].second);
            const auto payload = json::Value::parse(all[i].second);
            TranscriptEvent event;
            if (!payload.at("turnId").is_null()) event.turn_id = payload.at("turnId").get<std::string>();
            event.transcript = payload.at("transcript").get<std::string>();
            if (!payload.at("delta").is_null()) event.delta = payload.at("delta").get<std::string>();
            event.is_final = payload.at("isFinal").get<bool>();
            found.push_back(std::move(event));
        }
        return found;
    }

    std::shared_ptr<audio::FakeBackend> backend = std::make_shared<audio::FakeBackend>();
    orvane::testing::RecordingEvents events;
    InlineMainThread main;
    boost::asio::io_context io;
    AppHandle app{events, main, io};
    audio::AudioRuntimeState& state = app.states().manage<audio::AudioRuntimeState>(backend);
};

// Distinct, recognisable samples.
inline std::vector<std::int16_t> ramp(std::size_t count, int start = 0) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::int16_t>((start + static_cast<int>(i)) % 30000 - 15000);
    return out;
}

// Pushes device buffers from a thread of its own until stopped or destroyed.
class Feeder {
public:
    Feeder(LiveRig& rig, std::chrono::milliseconds period)
        : thread_([this, &rig, period] {
              for (int i = 0; !stop_; ++i) {
                  rig.push(ramp(320, 320 * i));
                  ++pushed_;
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~Feeder() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int pushed() const { return pushed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> pushed_{0};
    std::thread thread_;
};

// Runs the coroutine that `factory` makes on a private io_context on
// another thread.
// Runs one call to its end and returns its result. The io_context is
// stopped as soon as the call returns, so work a call leaves behind (the
// network layer may keep a read of a dropped connection parked) does not
// hold the test.
template <class Factory>
auto run_call(Factory factory) {
    using Awaitable = std::invoke_result_t<Factory&>;
    using Value = typename Awaitable::value_type;
    boost::asio::io_context io;
    std::optional<Value> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { value.emplace(co_await factory()); },
        [&](std::exception_ptr error) {
            failure = error;
            io.stop();
        });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

// run_call on a thread of its own.
template <class Factory>
auto launch(Factory factory) {
    return std::async(std::launch::async, [factory]() mutable { return run_call(factory); });
}

template <class T>
T get_within(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("call did not end");
    return future.get();
}

}  // namespace orvane::stt::testing
