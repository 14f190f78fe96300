// The media commands through the harness, against fake MPRIS players on a
// private session bus.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <glib.h>

#include "headless_driver.hpp"
#include "lib/command.hpp"
#include "lib/runtime.hpp"
#include "media/module.hpp"
#include "media/mpris.hpp"
#include "tests/support/recording_events.hpp"

namespace orvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// One text serves every case in which no player failed: one player paused, several, or none at
// all, and whatever the request's fallback flag says.
const std::string paused_text = "sent pause to running MPRIS media players without media-key fallback";

// Builds the whole expected answer. The tests compare dump() strings and ordered_json keeps
// insertion order, so the three keys must stay in the order the command writes them.
Json action(bool attempted, const std::string& detail) {
    return Json{{"platform", "linux"}, {"attempted", attempted}, {"detail", detail}};
}

// A player in a child process, driven over its pipes: it prints one line for each reported call
// and reads its standard input for the word to go on. The constructor returns only after the first
// line, so the player is up before a test asks for a pause.
class FakePlayer {
public:
    // `mode`: "", "refuse" (its Pause fails) or "hang" (a status read holds it until released).
    FakePlayer(const std::string& name, const std::string& status, const std::string& bus, const std::string& mode = "")
        : process_(arguments(name, status, mode), {{"DBUS_SESSION_BUS_ADDRESS", bus}}) {
        // Reading this line also takes it off the stream, so calls() later returns method names
        // alone.
        EXPECT_EQ(process_.read_line(), "ready") << "player " << name << " did not start";
    }
    // Waits for the next reported call and consumes it: a "Get" read here is not in the list
    // calls() returns afterwards.
    std::optional<std::string> next_call() { return process_.read_line(); }
    void release() { process_.write_line("answer"); }
    void signal(int number) { ::kill(process_.pid(), number); }
    // The Player methods it was called with; it ends.
    std::vector<std::string> calls() {
        // Closing the input is what lets the player end, and the read then runs to the end of its
        // output. A player stopped by SIGSTOP must get SIGCONT first, or it cannot notice the
        // close.
        process_.close_stdin();
        return process_.read_remaining_lines();
    }

private:
    // Static because it runs in the initialiser of process_, before the object has any members to
    // use.
    static std::vector<std::string> arguments(const std::string& name, const std::string& status,
                                              const std::string& mode) {
        std::vector<std::string> argv{ORVANE_FAKE_PLAYER_PATH, name, status};
        // An empty mode is left out, so the player gets two arguments and not an empty third.
        if (!mode.empty()) argv.push_back(mode);
        return argv;
    }
    ChildProcess process_;
};

// Each test gets a bus of its own, so the same player names can be used again and no player of the
// real desktop session is heard or paused.
class MprisPause : public ::testing::Test {
protected:
    void SetUp() override {
        // With --nofork the child is the daemon itself, so its pid can be signalled, and
        // --print-address=1 writes the address to the standard output that is read next.
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
        auto address = bus_->read_line(std::chrono::seconds(60));
        // A fatal failure in SetUp keeps the test body from running with an empty address.
        ASSERT_TRUE(address) << "dbus-daemon did not start";
        address_ = *address;
    }

    HeadlessDriver harness() { return HeadlessDriver({{"DBUS_SESSION_BUS_ADDRESS", address_}}); }

    // Held by pointer because the daemon starts on construction, which has to wait for SetUp. As a
    // fixture member it outlives the players, which are locals of the test bodies.
    std::unique_ptr<ChildProcess> bus_;
    std::string address_;
};

TEST_F(MprisPause, PausesOnlyThePlayersThatArePlaying) {
    FakePlayer playing("alpha", "Playing", address_);
    FakePlayer paused("beta", "Paused", address_);
    FakePlayer stopped("gamma", "Stopped", address_);
    // The answer must be in before calls() is used below, since calls() ends the players.
    auto answer = harness().call("pause_other_media", {{"request", {{"allowMediaKeyFallback", false}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.dump(), action(true, paused_text).dump());
    EXPECT_EQ(playing.calls(), std::vector<std::string>{"Pause"});
    EXPECT_TRUE(paused.calls().empty());
    EXPECT_TRUE(stopped.calls().empty());
}

TEST_F(MprisPause, EveryFormOfTheOptionalRequestPausesTheSame) {
    const std::vector<Json> forms = {
        Json::object(),
        Json{{"request", nullptr}},
        Json{{"request", Json::object()}},
        Json{{"request", {{"allowMediaKeyFallback", true}}}},
        Json{{"request", {{"allowMediaKeyFallback", nullptr}}}},
    };
    auto session = harness();
    for (std::size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i].dump());
        // A new name for each form keeps this player apart from the one before it, whose name may
        // not have left the bus yet.
        FakePlayer player("form" + std::to_string(i), "Playing", address_);
        auto answer = session.call("pause_other_media", forms[i]);
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value.dump(), action(true, paused_text).dump());
        EXPECT_EQ(player.calls(), std::vector<std::string>{"Pause"});
    }
    // A string is not converted to a boolean: the command fails while reading its arguments, and
    // the text names the argument and the command. No player is needed for that.
    auto refused = session.call("pause_other_media", {{"request", {{"allowMediaKeyFallback", "yes"}}}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(
        refused.value,
        "invalid args `request` for command `pause_other_media`: invalid type: string \"yes\", expected a boolean");
}

// "attempted" tells that the session bus could be asked, not that something was paused, so an
// empty bus gives true and the usual text.
TEST_F(MprisPause, WithNoPlayersThePauseStillSucceeds) {
    auto answer = harness().call("pause_other_media");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.dump(), action(true, paused_text).dump());
}

// One refusal changes the detail to the player's bus name and its own error text, but "attempted"
// stays true and the call still succeeds. Both players must have received Pause.
TEST_F(MprisPause, APlayerThatRefusesIsReportedAndTheOthersStillPause) {
    FakePlayer refusing("alpha", "Playing", address_, "refuse");
    FakePlayer willing("beta", "Playing", address_);
    auto answer = harness().call("pause_other_media");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.dump(),
              action(true, "MPRIS pause failed: org.mpris.MediaPlayer2.alpha: cannot pause now").dump());
    EXPECT_EQ(refusing.calls(), std::vector<std::string>{"Pause"});
    EXPECT_EQ(willing.calls(), std::vector<std::string>{"Pause"});
}

// The pause itself, in this process, with the bound the test chooses.
class MprisPauseBound : public MprisPause {
protected:
    // The base runs first because it fills address_. The variable is then set in this process,
    // since these tests call the pause directly and not through a harness.
    void SetUp() override {
        MprisPause::SetUp();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
};

TEST_F(MprisPauseBound, PlayersThatHoldTheirAnswerAreAskedTogether) {
    FakePlayer first("alpha", "Playing", address_, "hang");
    FakePlayer second("beta", "Playing", address_, "hang");
    // The call blocks until the players answer, and this thread is the one that releases them, so
    // it needs a thread of its own. Five minutes keeps the bound from ending the call first.
    auto pausing = std::async(std::launch::async, [] { return media::pause_playing_mpris_players(std::chrono::minutes(5)); });
    // Asked one after another, the second would hear nothing while the first holds its answer.
    EXPECT_EQ(first.next_call(), "Get");
    EXPECT_EQ(second.next_call(), "Get");
    // Neither player is released until both have reported their "Get"; releasing the first earlier
    // would let a one-by-one pause pass too.
    first.release();
    second.release();
    EXPECT_EQ(media::to_json(pausing.get()).dump(), action(true, paused_text).dump());
    EXPECT_EQ(first.calls(), std::vector<std::string>{"Pause"});
    EXPECT_EQ(second.calls(), std::vector<std::string>{"Pause"});
}

TEST_F(MprisPauseBound, StoppedPlayersAreNamedOnceTheOneBoundPasses) {
    FakePlayer stopped("alpha", "Playing", address_);
    FakePlayer also_stopped("beta", "Playing", address_);
    FakePlayer willing("gamma", "Playing", address_);
    // A stopped process keeps its connection and its name on the bus, so it is still listed and
    // asked but cannot answer.
    stopped.signal(SIGSTOP);
    also_stopped.signal(SIGSTOP);
    // Room for a loaded machine to open the bus and hear the willing player.
    auto result = media::pause_playing_mpris_players(std::chrono::seconds(2));
    EXPECT_TRUE(result.attempted) << result.detail;
    // The bus lists names in an order of its own: either stopped player may come first.
    EXPECT_TRUE(result.detail.starts_with("MPRIS pause failed: org.mpris.MediaPlayer2.")) << result.detail;
    EXPECT_TRUE(result.detail.ends_with(": the player did not answer within 2 s")) << result.detail;
    EXPECT_EQ(willing.calls(), std::vector<std::string>{"Pause"}) << "a stopped player keeps no other playing";
    // Once resumed, the players can handle the status read that was waiting for them. Their empty
    // lists show that no Pause was sent after the bound had passed.
    stopped.signal(SIGCONT);
    also_stopped.signal(SIGCONT);
    EXPECT_TRUE(stopped.calls().empty()) << "no pause follows a status that came too late";
    EXPECT_TRUE(also_stopped.calls().empty());
}

// Five pauses sent together on the media lane while two players are stopped:
// the first waits the bound, the ones queued behind it name the stopped
// players at once, with how long they have been silent, and still pause the
// player that answers.
TEST_F(MprisPauseBound, PausesQueuedBehindStoppedPlayersShareOneBound) {
    FakePlayer stopped("alpha", "Playing", address_);
    FakePlayer also_stopped("beta", "Playing", address_);
    FakePlayer willing("gamma", "Playing", address_);
    stopped.signal(SIGSTOP);
    also_stopped.signal(SIGSTOP);
    RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{1};
    AppHandle app{events, main_thread, runtime.io()};
    CommandRegistry registry;
    media::register_commands(registry);
    // The map puts the command on the "media" lane, where the five calls run one after another.
    Dispatcher dispatcher(std::move(registry), app, {{"pause_other_media", "media"}});
    struct Answer {
        std::string detail;
        std::chrono::steady_clock::duration after{};
    };
    std::vector<Answer> answers;
    // One start for all five, taken before the first dispatch, so each measured time includes the
    // wait in the queue.
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        dispatcher.dispatch("pause_other_media", Json::object(), [&](CommandResult result) {
            ASSERT_TRUE(result.ok()) << result.error();
            answers.push_back({Json::parse(result.value().text)["detail"].get<std::string>(),
                               std::chrono::steady_clock::now() - sent});
        });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (answers.size() < 5 && std::chrono::steady_clock::now() < give_up) g_main_context_iteration(nullptr, TRUE);
    ASSERT_EQ(answers.size(), 5u);
    const std::string cause = "the player did not answer within 3 s";
    EXPECT_TRUE(answers[0].detail.ends_with(": " + cause)) << answers[0].detail;
    for (std::size_t i = 1; i < answers.size(); ++i) {
        const std::string& detail = answers[i].detail;
        EXPECT_TRUE(detail.starts_with("MPRIS pause failed: org.mpris.MediaPlayer2.")) << i << ": " << detail;
        // The match stops after the 3 because the silence goes on growing: a later call may say
        // 3.1 s. The bound itself follows in brackets, as in "3.1 s (the player did not answer
        // within 3 s)".
        EXPECT_NE(detail.find(": the player has not answered for 3"), std::string::npos) << i << ": " << detail;
        EXPECT_TRUE(detail.ends_with(" s (" + cause + ")")) << i << ": " << detail;
    }
    for (const auto& answer : answers) {
        EXPECT_GE(answer.after, std::chrono::seconds(3)) << answer.detail;
        // If each call waited its own 3 s, they would end near 3, 6, 9, 12 and 15 s, so the third
        // would already pass the limit of 7 s.
        EXPECT_LT(answer.after, std::chrono::seconds(3 + 4)) << answer.detail;
    }
    EXPECT_TRUE(dispatcher.shut_down());
    stopped.signal(SIGCONT);
    also_stopped.signal(SIGCONT);
    // Paused by the first, it is not playing for the others to pause.
    EXPECT_EQ(willing.calls(), std::vector<std::string>{"Pause"}) << "the stopped players kept the other playing";
    EXPECT_TRUE(stopped.calls().empty()) << "no pause follows a status that came too late";
}

TEST_F(MprisPauseBound, AStoppedBusIsNamedWithinTheBound) {
    ::kill(bus_->pid(), SIGSTOP);
    // With the daemon stopped nothing answers on its socket, so only the bound can end this call.
    // The daemon is resumed before the check, and the 300 ms read as "0.3 s" in the text.
    auto result = media::pause_playing_mpris_players(std::chrono::milliseconds(300));
    ::kill(bus_->pid(), SIGCONT);
    EXPECT_EQ(media::to_json(result).dump(),
              action(false, "session bus unavailable: the session bus did not answer within 0.3 s").dump());
}

TEST(MediaWithoutBus, NoSessionBusIsNotAttempted) {
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/desk-media-XXXXXX";
    const std::string empty_runtime_dir = ::mkdtemp(pattern);
    struct Case {
        EnvironmentChanges environment;
        std::string detail_prefix;
    };
    // The first case removes the address and leaves an empty runtime directory to search; the
    // second names a socket that does not exist. Only the start of the second text is checked, as
    // the rest is the connection's own error.
    const std::vector<Case> cases = {
        {{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", empty_runtime_dir}},
         "session bus unavailable: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR has no bus socket"},
        {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + empty_runtime_dir + "/bus"}}, "session bus unavailable: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail_prefix);
        HeadlessDriver harness(c.environment);
        auto answer = harness.call("pause_other_media");
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value["platform"], "linux");
        EXPECT_EQ(answer.value["attempted"], false);
        EXPECT_TRUE(answer.value["detail"].get<std::string>().starts_with(c.detail_prefix)) << answer.value["detail"];
    }
    // Removes the directory only if it is still empty, and throws otherwise.
    std::filesystem::remove(empty_runtime_dir);
}

// With no permission to hold, the status is "granted" though not "available", and a request for it
// succeeds at once. Opening the settings and resetting the grant have nothing to act on, so both
// report attempted false with the same cause.
TEST(MediaPermission, LinuxNeedsNoMediaControlPermission) {
    const std::string cause = "Linux grants media control to every application of the session";
    const std::vector<std::pair<std::string, Json>> cases = {
        {"get_system_media_control_permission_status", Json{{"platform", "linux"},
                                                            {"available", false},
                                                            {"granted", true},
                                                            {"detail", "system accessibility permission is granted"}}},
        {"request_system_media_control_permission", action(true, "system accessibility permission is already granted")},
        {"open_system_media_control_settings", action(false, "failed to open privacy settings: " + cause)},
        {"reset_system_media_control_permission", action(false, "failed to reset Accessibility grant: " + cause)},
    };
    HeadlessDriver harness;
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        auto answer = harness.call(command);
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value.dump(), expected.dump());
    }
}

}  // namespace
}  // namespace orvane::testing
