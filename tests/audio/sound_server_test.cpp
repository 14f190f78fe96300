// Capture through PortAudio against a private PulseAudio that comes late,
// dies and comes back, or stops answering, as sound servers do on a desktop.
// The server's microphone is a sine source, so a running stream always
// delivers (in bursts up to 2 s apart: the stall bound is above that);
// ALSA's default device is routed to the server.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "audio/input_volume.hpp"
#include "audio/module.hpp"
#include "child_process.hpp"
#include "app/lanes.hpp"
#include "lib/command.hpp"
#include "lib/process.hpp"
#include "lib/runtime.hpp"
#include "tests/support/recording_events.hpp"

namespace orvane::audio {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ChildProcess;
using orvane::testing::RecordingEvents;

// Waits for a condition of the system under test, looking every 20 ms, for
// as long as a loaded machine could need.
// One command's answer, and how long after the commands were sent it came.
struct TimedAnswer {
    bool ok = false;
    std::string text;
    std::chrono::steady_clock::duration after{};
};

// Sends the commands at once and serves the main thread until each has answered (or two minutes passed).
std::vector<TimedAnswer> dispatch_all(Dispatcher& dispatcher, const std::vector<std::string>& commands) {
    // Shared with the replies: one that comes after the two minutes finds it still there.
    auto answers = std::make_shared<std::vector<TimedAnswer>>();
    const auto sent = std::chrono::steady_clock::now();
    for (const auto& command : commands)
        dispatcher.dispatch(command, json::Value::object(), [answers, sent](CommandResult result) {
            answers->push_back({result.ok(), result.ok() ? result.value().text : result.error(),
                                std::chrono::steady_clock::now() - sent});
        });
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (answers->size() < commands.size() && std::chrono::steady_clock::now() < give_up)
        g_main_context_iteration(nullptr, TRUE);
    return *answers;
}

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
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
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
    // default input then, and what is missing is the server.
    for (auto [direction, devices] : {std::pair{Direction::input, "input"}, std::pair{Direction::output, "output"}}) {
        auto listed = list_devices(*make_system_backend(1s), direction);
        ASSERT_FALSE(listed.ok()) << devices << " devices listed with no sound server";
        EXPECT_EQ(listed.error(),
                  std::string("no sound server is running (PulseAudio or PipeWire): no ") + devices + " devices found");
    }
    auto early = start_listening(state, app);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), "no sound server is running (PulseAudio or PipeWire): no default input device found");
    EXPECT_EQ(read_system_input_volume(1s).error(),
              "failed to read PulseAudio input volume: no sound server is running (PulseAudio or PipeWire)");
    EXPECT_EQ(set_system_input_volume(50, 1s).error(),
              "failed to set PulseAudio input volume: no sound server is running (PulseAudio or PipeWire)");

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
    EXPECT_EQ(refused.error(), "failed to open the default input device: " + silent);
    // Behind the start's wait, the list is not made to wait a bound again.
    auto listed = list_devices(*make_system_backend(1s), Direction::input);
    EXPECT_TRUE(
        listed.error().starts_with("failed to enumerate audio devices: the sound server has not answered for 1"))
        << listed.error();
    EXPECT_TRUE(listed.error().ends_with(" s (" + silent + ")")) << listed.error();

    pulse.signal(SIGCONT);
    auto volume = read_system_input_volume(1s);
    EXPECT_TRUE(volume.ok()) << volume.error();
    // The connection left waiting gets its answer: the server is asked again.
    ASSERT_TRUE(eventually([] { return probe_sound_server(1s).ok(); }));
    auto started = start_listening(state, app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(eventually([&] { return captured() >= 1600; })) << "no samples flow";
}

// A stop while the server is stopped: the stream cannot close, and the stop
// waits for it only up to its bound; the capture commands, which take the
// same state, answer meanwhile as if nothing waited.
TEST_F(SoundServerCapture, AStopOnAStoppedServerAnswersWithinItsBoundAndHoldsNoCaptureCommand) {
    constexpr auto close_bound = 2s;
    AudioRuntimeState bounded(
        make_system_backend(1s),
        StreamWatchTimings{
            .stall_bound = 5s, .check_interval = 50ms, .retry_limit = 400ms, .close_bound = close_bound});
    pulse.start();
    ASSERT_TRUE(start_listening(bounded, app).ok());
    ASSERT_TRUE(eventually([&] { return push_to_talk(bounded, true, false).value().captured_samples >= 1600; }))
        << "no samples flow";

    pulse.signal(SIGSTOP);
    const auto asked = std::chrono::steady_clock::now();
    std::atomic<bool> stopped{false};
    std::chrono::steady_clock::duration stop_took{};
    Result<AudioStatus> stop = fail("not answered");
    std::thread stopping([&] {
        stop = stop_listening(bounded);
        stop_took = std::chrono::steady_clock::now() - asked;
        stopped = true;
    });
    // While the stop waits on the stream, each capture command answers.
    std::size_t answered_during_stop = 0;
    std::chrono::steady_clock::duration slowest{};
    while (!stopped) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(get_recent_audio_level(bounded).ok());
        EXPECT_TRUE(clear_captured_audio(bounded).ok());
        EXPECT_TRUE(push_to_talk(bounded, false, std::nullopt).ok());
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
        if (!stopped) ++answered_during_stop;
        std::this_thread::yield();
    }
    stopping.join();
    ASSERT_TRUE(stop.ok()) << stop.error();
    EXPECT_FALSE(stop->listening);
    EXPECT_GE(stop_took, close_bound) << "the stream closed on a stopped server: nothing was shown";
    EXPECT_LT(stop_took, close_bound + 5s) << "the stop waited past its bound";
    EXPECT_GT(answered_during_stop, 0u);
    EXPECT_LT(slowest, 1s) << "a capture command waited on the closing stream";
}

// Five commands sent together on the sound server's lane while the server is
// stopped: the first waits its bound, and the ones queued behind it answer
// with it, each saying how long the server has been silent.
TEST_F(SoundServerCapture, CommandsQueuedBehindAStoppedServerShareOneBound) {
    pulse.start();
    ASSERT_TRUE(eventually([] { return probe_sound_server(1s).ok(); }));
    pulse.signal(SIGSTOP);
    GlibMainThread main_thread;
    AsyncRuntime runtime{1};
    AppHandle lane_app{events, main_thread, runtime.io()};
    lane_app.states().manage<AudioRuntimeState>(make_system_backend(1s), StreamWatchTimings{});
    CommandRegistry registry;
    register_commands(registry);
    const auto lanes = app::command_lanes(false);
    const std::vector<std::string> commands{"list_input_devices", "start_listening", "list_output_devices",
                                            "list_input_devices", "start_listening"};
    for (const auto& command : commands) ASSERT_EQ(lanes.at(command), "sound-server");
    Dispatcher dispatcher(std::move(registry), lane_app, lanes);
    const std::vector<TimedAnswer> answers = dispatch_all(dispatcher, commands);
    ASSERT_EQ(answers.size(), commands.size());
    // The lists wait the application's bound, the starts the test backend's.
    EXPECT_EQ(answers[0].text, "failed to enumerate audio devices: the sound server did not answer within 5 s");
    for (std::size_t i = 1; i < answers.size(); ++i) {
        const std::string& text = answers[i].text;
        EXPECT_NE(text.find("the sound server has not answered for 5"), std::string::npos) << i << ": " << text;
        EXPECT_TRUE(text.ends_with(" s (the sound server did not answer within 5 s)")) << i << ": " << text;
    }
    for (const auto& answer : answers) {
        EXPECT_GE(answer.after, 5s) << answer.text;
        EXPECT_LT(answer.after, 5s + 4s) << answer.text;
    }
    pulse.signal(SIGCONT);
    ASSERT_TRUE(eventually([] { return probe_sound_server(1s).ok(); }));
    EXPECT_TRUE(dispatcher.shut_down());
}

// A stop while the server is stopped waits for its stream to close, which
// waits on the server: the commands queued behind the stop on the lane share
// that one wait instead of each waiting a bound of its own.
TEST_F(SoundServerCapture, CommandsQueuedBehindAStopOnAStoppedServerShareItsBound) {
    pulse.start();
    GlibMainThread main_thread;
    AsyncRuntime runtime{1};
    AppHandle lane_app{events, main_thread, runtime.io()};
    auto& lane_state = lane_app.states().manage<AudioRuntimeState>(make_system_backend(1s), StreamWatchTimings{});
    ASSERT_TRUE(start_listening(lane_state, lane_app).ok());
    ASSERT_TRUE(eventually([&] { return push_to_talk(lane_state, true, false).value().captured_samples >= 1600; }))
        << "no samples flow";
    pulse.signal(SIGSTOP);
    CommandRegistry registry;
    register_commands(registry);
    const std::vector<std::string> commands{"stop_listening", "list_input_devices", "list_output_devices",
                                            "start_listening"};
    Dispatcher dispatcher(std::move(registry), lane_app, app::command_lanes(false));
    const std::vector<TimedAnswer> answers = dispatch_all(dispatcher, commands);
    ASSERT_EQ(answers.size(), commands.size());
    EXPECT_TRUE(answers[0].ok) << answers[0].text;
    EXPECT_NE(answers[0].text.find("\"listening\":false"), std::string::npos) << answers[0].text;
    for (std::size_t i = 1; i < answers.size(); ++i) {
        const std::string& text = answers[i].text;
        EXPECT_NE(text.find("the sound server has not answered for 5"), std::string::npos) << i << ": " << text;
        EXPECT_TRUE(text.ends_with(" s (the sound server did not answer within 5 s)")) << i << ": " << text;
    }
    for (const auto& answer : answers) EXPECT_LT(answer.after, 5s + 4s) << answer.text;
    pulse.signal(SIGCONT);
    ASSERT_TRUE(eventually([] { return probe_sound_server(1s).ok(); }));
    EXPECT_TRUE(dispatcher.shut_down());
}

}  // namespace
}  // namespace orvane::audio
