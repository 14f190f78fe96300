// The push-to-talk shortcut on a real X server: the harness registers the
// combination, xdotool types it, and the events come out of the harness.
#include <thread>

#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "lib/process.hpp"

namespace orvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// X keycodes and modifier masks of the combinations the tests hold from
// another client.
constexpr const char* backslash_keycode = "51";
// The mask is a sum of X modifier bits: Shift 1 plus Control 4 gives 5.
constexpr const char* control_shift = "5";
constexpr const char* p_keycode = "33";
// Control 4 plus Mod1 8 gives 12; Mod1 is the bit that Alt usually sits on.
constexpr const char* control_alt = "12";

// What a registration answers when the request names no shortcut. Events name the same combination
// differently, as shift+control+Backslash.
const std::string default_text = "CommandOrControl+Shift+Backslash";

// One X server serves the whole suite, while each test starts its own harness. Keys left down or
// locks left on would therefore carry over into the next test.
class X11Shortcut : public ::testing::Test {
protected:
    // With -displayfd 1 the server picks a free display number itself and writes it to its
    // standard output, so parallel runs do not collide on a fixed number. A line reading 7 becomes
    // the display name :7.
    static void SetUpTestSuite() {
        // -noreset: a server that starts over when its last client leaves
        // drops a client connecting at that moment.
        xvfb_ = new ChildProcess({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp"});
        // The server writes the number once it is ready for clients, so this read is also the wait
        // for its start.
        auto number = xvfb_->read_line(std::chrono::seconds(60));
        ASSERT_TRUE(number) << "Xvfb did not start";
        display_ = ":" + *number;
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    // The session type stays out, so a Wayland desktop running the tests
    // does not change the registration record, and no session bus is
    // reachable, so no desktop portal takes the shortcut.
    static EnvironmentChanges on_display() {
        // An empty optional takes the variable out of the child's environment; a string sets it.
        // display_ is filled by SetUpTestSuite, so this must not be called before that.
        return {{"DISPLAY", display_},
                {"XDG_SESSION_TYPE", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus"}};
    }

    // Returns after xdotool has finished, so two calls in a row type their keys in that order. A
    // failed ASSERT in here leaves only this helper: the calling test is marked failed but runs
    // on.
    static void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        process::Options options;
        options.environment = {{"DISPLAY", display_}};
        auto outcome = process::run(args, options);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        ASSERT_TRUE(outcome.value().success()) << outcome.value().stderr_text;
    }

    // Whether another client may grab the combination now, i.e. whether
    // the harness holds no grab of it.
    static std::string try_grab(const char* keycode, const char* modifiers) {
        // The holder is a local and goes away on return, after its one line has been read. The
        // check is a probe, not a lasting claim on the combination.
        ChildProcess holder({ORVANE_GRAB_HOLDER_PATH, keycode, modifiers}, on_display());
        // Silence becomes a text of its own, so a comparison with "grabbed" fails with a readable
        // message.
        return holder.read_line().value_or("no answer");
    }

    // Takes the next event in order, so an unexpected extra event shows up as a mismatch in the
    // call that follows it.
    static void expect_event(HeadlessDriver& harness, const std::string& shortcut, bool pressed) {
        const Json event = harness.next_event();
        ASSERT_FALSE(event.is_null()) << "no event for " << shortcut;
        EXPECT_EQ(event["event"], "hotkey.push_to_talk");
        // Compared as text: the JSON type keeps insertion order, so shortcut has to come before
        // pressed.
        EXPECT_EQ(event["payload"].dump(), Json({{"shortcut", shortcut}, {"pressed", pressed}}).dump());
    }

    // The answer repeats the text of the request, not the canonical form: ctrl+alt+KeyP stays as
    // it is here, while its events say control+alt+KeyP.
    static Json registration(const std::string& text) { return Json{{"shortcut", text}, {"registered", true}}; }

    static inline ChildProcess* xvfb_ = nullptr;
    static inline std::string display_;
};

// Starting the harness and calling another command must not take the combination. The grab probe
// shows that the keys are still free, and the second status call shows that typing them produced
// no event.
TEST_F(X11Shortcut, NothingIsGrabbedBeforeTheFirstRegistration) {
    HeadlessDriver harness(on_display());
    ASSERT_TRUE(harness.call("bootstrap_status").ok);
    xdotool({"key", "ctrl+shift+backslash"});
    EXPECT_EQ(try_grab(backslash_keycode, control_shift), "grabbed");
    // events_before holds the events that came in ahead of this call's answer, so a stray key
    // event would be found here without waiting for a timeout.
    EXPECT_TRUE(harness.call("bootstrap_status").events_before.empty());
}

TEST_F(X11Shortcut, DefaultPressAndReleaseReachThePageInCanonicalForm) {
    HeadlessDriver harness(on_display());
    // A missing shortcut and an explicit null both select the default. The second round registers
    // the default while it is already held, which must succeed too.
    for (const Json& request : {Json::object(), Json{{"shortcut", nullptr}}}) {
        SCOPED_TRACE(request.dump());
        auto answer = harness.call("register_push_to_talk_shortcut", {{"request", request}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value.dump(), registration(default_text).dump());
        EXPECT_TRUE(answer.events_before.empty());

        // Press and release are typed separately, so the press event has to arrive while the keys
        // are still down.
        xdotool({"keydown", "ctrl+shift+backslash"});
        expect_event(harness, "shift+control+Backslash", true);
        xdotool({"keyup", "ctrl+shift+backslash"});
        expect_event(harness, "shift+control+Backslash", false);
    }
}

// Under Wayland without a shortcut portal the grab goes to XWayland: it
// still works while an X11 window has the focus, and the registration says so.
TEST_F(X11Shortcut, AWaylandSessionRegistersAndNamesTheXWaylandLimit) {
    const std::string limit =
        "this Wayland desktop offers no global shortcuts portal: the shortcut reaches Hey Orvane "
        "only through XWayland, so it works only while an X11 window has the focus";
    // Two spellings, because the session type is matched without regard to case.
    for (const char* session : {"wayland", "Wayland"}) {
        SCOPED_TRACE(session);
        EnvironmentChanges environment = on_display();
        environment["XDG_SESSION_TYPE"] = session;
        HeadlessDriver harness(environment);
        auto answer = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
        ASSERT_TRUE(answer.ok) << answer.value;
        Json expected = registration(default_text);
        // Added last on purpose: the texts are compared, so the limitation has to follow shortcut
        // and registered.
        expected["limitation"] = limit;
        EXPECT_EQ(answer.value.dump(), expected.dump());
        xdotool({"keydown", "ctrl+shift+backslash"});
        expect_event(harness, "shift+control+Backslash", true);
        xdotool({"keyup", "ctrl+shift+backslash"});
        expect_event(harness, "shift+control+Backslash", false);
    }
    // Any other session type, the empty one included, must give the plain record with no
    // limitation field.
    for (const char* session : {"x11", "tty", ""}) {
        SCOPED_TRACE(session);
        EnvironmentChanges environment = on_display();
        environment["XDG_SESSION_TYPE"] = session;
        HeadlessDriver harness(environment);
        auto answer = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value.dump(), registration(default_text).dump());
    }
}

// X matches a grab against the exact modifier state. With Caps Lock (2) on, and Num Lock on its
// usual bit (16), Control and Shift arrive as 5 + 2 + 16 = 23 instead of 5, so a grab of 5 alone
// would miss the press.
TEST_F(X11Shortcut, AHeldKeyIsOnePressAndLocksDoNotMatter) {
    HeadlessDriver harness(on_display());
    ASSERT_TRUE(harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}}).ok);
    xdotool({"key", "Caps_Lock", "Num_Lock"});
    struct LocksOff {
        // The lock keys toggle, so tapping them again turns them off. Doing it in a destructor
        // also covers an early return from the test; otherwise the locks would stay on in the
        // shared server.
        ~LocksOff() { xdotool({"key", "Caps_Lock", "Num_Lock"}); }
    } restore;

    xdotool({"keydown", "ctrl+shift+backslash"});
    expect_event(harness, "shift+control+Backslash", true);
    // Long enough for the server's auto-repeat to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    xdotool({"keyup", "ctrl+shift+backslash"});
    // If auto-repeat came through as further presses, the next event would be a press and this
    // check would fail.
    expect_event(harness, "shift+control+Backslash", false);
}

TEST_F(X11Shortcut, RegisteringAnotherCombinationSilencesTheFirst) {
    HeadlessDriver harness(on_display());
    auto first = harness.call("register_push_to_talk_shortcut", {{"request", {{"shortcut", "ctrl+alt+KeyP"}}}});
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value.dump(), registration("ctrl+alt+KeyP").dump());
    xdotool({"key", "ctrl+alt+p"});
    expect_event(harness, "control+alt+KeyP", true);
    expect_event(harness, "control+alt+KeyP", false);

    // The first round replaces the other combination, and the second repeats a registration that
    // is already in place.
    for (int i = 0; i < 2; ++i) {
        auto again = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
        ASSERT_TRUE(again.ok) << again.value;
    }
    // Key events arrive in order: the first event must be the default's.
    xdotool({"key", "ctrl+alt+p"});
    // Had the old grab survived, control+alt+KeyP would be the next event and the check below
    // would fail at once.
    xdotool({"key", "ctrl+shift+backslash"});
    expect_event(harness, "shift+control+Backslash", true);
    expect_event(harness, "shift+control+Backslash", false);
    EXPECT_EQ(try_grab(p_keycode, control_alt), "grabbed");
}

// The default is registered first, so the free grab at the end shows that a failed request also
// gives up the shortcut held before it.
TEST_F(X11Shortcut, AnUnknownKeyFailsAndLeavesNothingRegistered) {
    HeadlessDriver harness(on_display());
    ASSERT_TRUE(harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}}).ok);
    auto answer = harness.call("register_push_to_talk_shortcut", {{"request", {{"shortcut", "ctrl+NoSuchKey"}}}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "failed to register shortcut: unknown key `NoSuchKey` in shortcut `ctrl+NoSuchKey`");
    EXPECT_EQ(try_grab(backslash_keycode, control_shift), "grabbed");
}

TEST_F(X11Shortcut, ACombinationAnotherClientHoldsIsRefused) {
    ChildProcess holder({ORVANE_GRAB_HOLDER_PATH, backslash_keycode, control_shift}, on_display());
    // Waiting for this line makes sure the other client has its grab before the harness tries. The
    // holder stays alive to the end of the test.
    ASSERT_EQ(holder.read_line(), "grabbed");
    HeadlessDriver harness(on_display());
    auto answer = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value,
              "failed to register shortcut: shift+control+Backslash is already grabbed by another X client");
    // The failed attempt kept none of its lock variants either.
    auto other = harness.call("register_push_to_talk_shortcut", {{"request", {{"shortcut", "ctrl+alt+KeyP"}}}});
    ASSERT_TRUE(other.ok) << other.value;
    xdotool({"key", "ctrl+alt+p"});
    expect_event(harness, "control+alt+KeyP", true);
}

// Needs no X server, so it stands outside the fixture. The last two cases lack both a display and
// a valid request, and they expect the request's error: arguments are checked before the display
// is looked for.
TEST(ShortcutRegistration, RefusalsWithoutAUsableDisplayOrRequest) {
    struct Case {
        EnvironmentChanges environment;
        Json args;
        std::string error;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{{"DISPLAY", std::nullopt}},
         {{"request", Json::object()}},
         "failed to register shortcut: global shortcuts need an X display and none is available"},
        {{{"DISPLAY", ":1999"}}, {{"request", Json::object()}}, "failed to register shortcut: cannot open X display `:1999`"},
        {{{"DISPLAY", std::nullopt}}, Json::object(),
         "command register_push_to_talk_shortcut missing required key request"},
        {{{"DISPLAY", std::nullopt}},
         {{"request", {{"shortcut", 5}}}},
         "invalid args `request` for command `register_push_to_talk_shortcut`: invalid type: integer `5`, expected a string"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        HeadlessDriver harness(c.environment);
        auto answer = harness.call("register_push_to_talk_shortcut", c.args);
        ASSERT_FALSE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, c.error);
    }
}

}  // namespace
}  // namespace orvane::testing
