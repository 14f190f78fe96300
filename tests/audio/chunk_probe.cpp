// Captures from the system's default input through the real pipeline and
// reports the chunk broadcast as a live transcription receives it. Writes
// "capturing" once capture is on; on "stop" (or the end of standard input)
// turns capture off and writes one JSON line: every chunk's sample count,
// the chunks missed by lagging, the number of captured samples, and whether
// the chunks joined are exactly the capture (every sample once, in order).
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "audio/module.hpp"
#include "lib/app.hpp"

namespace {

using namespace orvane;

class NoEvents : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

class InlineMainThread : public MainThread {
public:
    void post(std::function<void()> work) override { work(); }
};

int fail_with(const std::string& message) {
    std::cerr << "chunk probe: " << message << std::endl;
    return 1;
}

}  // namespace

int main() {
    NoEvents events;
    InlineMainThread main_thread;
    boost::asio::io_context io;
    AppHandle app(events, main_thread, io);
    auto& state = app.states().manage<audio::AudioRuntimeState>(audio::system_backend());

    auto started = audio::start_listening(state, app);
    if (!started.ok()) return fail_with(started.error());
    if (auto pressed = audio::push_to_talk(state, true, false); !pressed.ok()) return fail_with(pressed.error());
    auto snapshot = audio::snapshot_and_subscribe(state);
    if (!snapshot.ok()) return fail_with(snapshot.error());

    std::vector<std::size_t> sizes;
    std::vector<std::int16_t> joined;
    std::uint64_t missed = 0;
    auto drain = [&] {
        for (;;) {
            auto message = snapshot->subscription.try_receive();
            if (message.kind == audio::ChunkMessage::Kind::lagged) {
                missed += message.missed;
                continue;
            }
            if (!message.is_chunk()) return;
            sizes.push_back(message.samples.size());
            joined.insert(joined.end(), message.samples.begin(), message.samples.end());
        }
    };
    std::cout << "capturing" << std::endl;

    // Chunks are taken while they arrive, as a live session would, so the
    // subscription never holds more than a few.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line) && line != "stop") {}
        stop = true;
    });
    while (!stop) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    if (auto released = audio::push_to_talk(state, false, false); !released.ok()) return fail_with(released.error());
    drain();
    (void)audio::stop_listening(state);

    auto captured = audio::captured_pcm_le_bytes(state);
    if (!captured.ok()) return fail_with(captured.error());
    std::string joined_bytes = snapshot->pcm_le_bytes;
    audio::append_pcm_le_bytes(joined_bytes, joined);
    nlohmann::json report{{"chunkSamples", sizes},
                          {"missed", missed},
                          {"capturedSamples", captured->size() / 2},
                          {"chunksAreTheCapture", joined_bytes == captured.value()},
                          {"sampleRate", started->sample_rate.value_or(0)}};
    std::cout << report.dump() << std::endl;
    return 0;
}
