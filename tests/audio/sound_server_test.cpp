// Capture through PortAudio against a private PulseAudio that comes late,
// dies and comes back, or stops answering, as sound servers do on a desktop.
// The server's microphone is a sine source, so a running stream always
// delivers (in bursts up to 2 s apart: the stall bound is above that);
// ALSA's default device is routed to the server.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "audio/input_volume.hpp"
#include "audio/module.hpp"
#include "child_process.hpp"
#include "lib/process.hpp"
#include "tests/support/recording_events.hpp"

namespace orvane::audio {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ChildProcess;
using orvane::testing::RecordingEvents;

// Waits for a condition of the system under test, looking every 20 ms, for
// as long as a loaded machine could need.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds patience = 60s) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class InlineMainThread : public MainThread {
public:
    void post(std::function<void()> work) override { work(); }
};

class PulseServer {
public:
    explicit PulseServer(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // A stopped server would not end on the child's SIGTERM.
    ~PulseServer() {
        if (process_) signal(SIGCONT);
    }

    // The sine is the default source before the server takes its first
    // client, so a stream reopened at once never meets another source.
    void start() {
        const auto script = dir_ / "server.pa";
        std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                              << (dir_ / "native").string() << "\n"
                              << "load-module module-sine-source source_name=sine rate=16000 frequency=440\n"
                              << "load-module module-always-sink\n"
                              << "set-default-source sine\n";
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--log-target=file:" + (dir_ / "pulseaudio.log").string(), "-F", script.string()});
        ASSERT_TRUE(eventually([] {
            auto info = process::run({"pactl", "info"});
            return info.ok() && info->success();
        })) << "PulseAudio did not start";
    }
    void kill() {
        ::kill(process_->pid(), SIGKILL);
        process_->wait();
        process_.reset();
    }
    void signal(int number) { ::kill(process_->pid(), number); }

private:
    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> process_;
};

class SoundServerCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/orvane-pulse-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        // Before anything in this process asks ALSA or the sound server.
        std::ofstream(dir_ / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        ::unsetenv("DISPLAY");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    void SetUp() override {
        if (!process::run({"pulseaudio", "--version"}).ok()) GTEST_SKIP() << "pulseaudio is not installed";
    }

    // The one place a stream's health is shown to the page: `listening`.
    bool listening() { return push_to_talk(state, true, false).value().listening; }
    std::size_t captured() { return push_to_talk(state, true, false).value().captured_samples; }
    std::size_t zero_level_events() {
        std::size_t count = 0;
        for (const auto& [name, payload] : events.events()) count += name == "audio.level" && payload == R"({"rms":0})";
        return count;
    }

    static inline std::filesystem::path dir_;
    PulseServer pulse{dir_};
    RecordingEvents events;
    InlineMainThread main;
    boost::asio::io_context io;
    AppHandle app{events, main, io};
    AudioRuntimeState& state = app.states().manage<AudioRuntimeState>(
        make_system_backend(1s), StreamWatchTimings{.stall_bound = 5s, .check_interval = 50ms, .retry_limit = 400ms});
};

TEST_F(SoundServerCapture, AServerThatComesLateIsFoundByTheNextStart) {
    // The first use of audio meets no server: PortAudio's own list has no
    // default input then.
    ASSERT_TRUE(list_devices(*make_system_backend(1s), Direction::input).ok());
    auto early = start_listening(state, app);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), "no default input device found");

    pulse.start();
    auto started = start_listening(state, app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started->listening);
    EXPECT_TRUE(eventually([&] { return captured() >= 8000; })) << "no samples flow";
}

TEST_F(SoundServerCapture, CaptureComesBackByItselfAfterTheServerRestarts) {
    pulse.start();
    ASSERT_TRUE(start_listening(state, app).ok());
    ASSERT_TRUE(eventually([&] { return captured() >= 1600; })) << "no samples flow";
    ASSERT_GT(get_recent_audio_level(state).value(), 0.01f) << "the sine reads as sound";

    pulse.kill();
    ASSERT_TRUE(eventually([&] { return !listening(); })) << "the lost stream still reads as listening";
    EXPECT_EQ(get_recent_audio_level(state).value(), 0.0f) << "a lost microphone reads as silence";
    EXPECT_TRUE(eventually([&] { return zero_level_events() == 1; })) << "the level event drops to silence once";
    const std::size_t frozen = captured();

    pulse.start();
    EXPECT_TRUE(eventually([&] { return captured() >= frozen + 8000; })) << "capture did not resume";
    // The new stream delivers from its start on, a moment before it is the state's.
    EXPECT_TRUE(eventually([&] { return listening(); }));
    EXPECT_GT(get_recent_audio_level(state).value(), 0.01f);
    EXPECT_EQ(zero_level_events(), 1u);

    auto stopped = stop_listening(state);
    ASSERT_TRUE(stopped.ok());
    EXPECT_FALSE(stopped->listening);
}

TEST_F(SoundServerCapture, AStoppedServerIsNamedWithinTheBound) {
    pulse.start();
    pulse.signal(SIGSTOP);
    const std::string silent = "the sound server did not answer within 1 s";
    EXPECT_EQ(read_system_input_volume(1s).error(), "failed to read PulseAudio input volume: " + silent);
    EXPECT_EQ(set_system_input_volume(50, 1s).error(), "failed to set PulseAudio input volume: " + silent);
    auto refused = start_listening(state, app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no default input device found: " + silent);
    auto listed = list_devices(*make_system_backend(1s), Direction::input);
    EXPECT_EQ(listed.error(), "failed to enumerate audio devices: " + silent);

    pulse.signal(SIGCONT);
    auto volume = read_system_input_volume(1s);
    EXPECT_TRUE(volume.ok()) << volume.error();
    auto started = start_listening(state, app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(eventually([&] { return captured() >= 1600; })) << "no samples flow";
}

}  // namespace
}  // namespace orvane::audio
