// The push-to-talk shortcut in a Wayland session through the desktop portal:
// a fake portal on a private session bus records the harness's calls,
// answers them, and signals presses and releases when the test says so.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "headless_driver.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string default_text = "CommandOrControl+Shift+Backslash";

class PortalShortcut : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvane-portal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // A bus with nothing to start on demand: only what the test runs is on it.
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
               "<busconfig><type>session</type><listen>unix:tmpdir="
            << dir_.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>";
        bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"});
        auto address = bus_->read_line(std::chrono::seconds(20));
        ASSERT_TRUE(address) << "the private bus did not start";
        address_ = *address;
    }
    void TearDown() override {
        bus_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A Wayland session without any X display: only the portal can serve.
    EnvironmentChanges wayland() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", std::nullopt}};
    }

    std::unique_ptr<ChildProcess> start_portal(int bind_response) {
        auto portal = std::make_unique<ChildProcess>(
            std::vector<std::string>{ORVANE_FAKE_PORTAL_PATH, std::to_string(bind_response)},
            EnvironmentChanges{{"DBUS_SESSION_BUS_ADDRESS", address_}});
        EXPECT_EQ(portal->read_line(std::chrono::seconds(20)), "ready");
        return portal;
    }

    // The portal's next line, which must begin with `prefix`.
    static std::string next_line(ChildProcess& portal, const std::string& prefix) {
        auto line = portal.read_line();
        EXPECT_TRUE(line && line->rfind(prefix, 0) == 0)
            << "expected " << prefix << ", got " << line.value_or("nothing");
        return line.value_or("");
    }

    static void signal_and_expect(ChildProcess& portal, HeadlessDriver& harness, const std::string& command,
                                  const std::string& shortcut, bool pressed) {
        portal.write_line(command);
        next_line(portal, "done " + command);
        const Json event = harness.next_event();
        ASSERT_FALSE(event.is_null()) << "no event after " << command;
        EXPECT_EQ(event["event"], "hotkey.push_to_talk");
        EXPECT_EQ(event["payload"].dump(), Json({{"shortcut", shortcut}, {"pressed", pressed}}).dump());
    }

    static Json registration(const std::string& text) { return Json{{"shortcut", text}, {"registered", true}}; }

    fs::path dir_;
    std::unique_ptr<ChildProcess> bus_;
    std::string address_;
};

TEST_F(PortalShortcut, BindsThroughThePortalAndItsSignalsArePressesAndReleases) {
    auto portal = start_portal(0);
    HeadlessDriver harness(wayland());
    auto answer = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.dump(), registration(default_text).dump()) << "the portal has no limit to name";

    EXPECT_EQ(next_line(*portal, "Register "), "Register ('io.orvane.desktop', {})");
    const std::string create = next_line(*portal, "CreateSession ");
    EXPECT_NE(create.find("'handle_token': <'"), std::string::npos) << create;
    EXPECT_NE(create.find("'session_handle_token': <'"), std::string::npos) << create;
    const std::string bind = next_line(*portal, "BindShortcuts ('/org/freedesktop/portal/desktop/session/");
    EXPECT_NE(bind.find("[('push-to-talk', {'description': <'Push to talk'>, "
                        "'preferred_trigger': <'CTRL+SHIFT+backslash'>})], '', {'handle_token': <'"),
              std::string::npos)
        << bind;

    signal_and_expect(*portal, harness, "press", "shift+control+Backslash", true);
    signal_and_expect(*portal, harness, "release", "shift+control+Backslash", false);

    // The page registers the same combination at every start of the chat:
    // the binding is kept, so the desktop does not ask again.
    ASSERT_TRUE(harness.call("register_push_to_talk_shortcut", {{"request", {{"shortcut", nullptr}}}}).ok);
    signal_and_expect(*portal, harness, "press", "shift+control+Backslash", true);
    signal_and_expect(*portal, harness, "release", "shift+control+Backslash", false);

    // Another combination replaces the session and its binding.
    answer = harness.call("register_push_to_talk_shortcut", {{"request", {{"shortcut", "ctrl+alt+KeyP"}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    next_line(*portal, "Session.Close /org/freedesktop/portal/desktop/session/");
    next_line(*portal, "CreateSession ");
    EXPECT_NE(next_line(*portal, "BindShortcuts ").find("'preferred_trigger': <'CTRL+ALT+p'>"), std::string::npos);
    signal_and_expect(*portal, harness, "press", "control+alt+KeyP", true);

    // A session the portal ended is bound anew at the next registration.
    portal->write_line("close");
    next_line(*portal, "done close");
    ASSERT_TRUE(harness.call("register_push_to_talk_shortcut", {{"request", {{"shortcut", "ctrl+alt+KeyP"}}}}).ok);
    next_line(*portal, "CreateSession ");
    next_line(*portal, "BindShortcuts ");
    signal_and_expect(*portal, harness, "press", "control+alt+KeyP", true);
    signal_and_expect(*portal, harness, "release", "control+alt+KeyP", false);
}

TEST_F(PortalShortcut, ARefusedBindingIsAnErrorAndLeavesNothingBound) {
    struct Case {
        int response;
        std::string error;
    };
    const Case cases[] = {
        {1, "failed to register shortcut: the shortcut was declined in the desktop's dialog"},
        {2, "failed to register shortcut: the desktop portal ended the shortcut request without binding it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        auto portal = start_portal(c.response);
        HeadlessDriver harness(wayland());
        auto answer = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
        ASSERT_FALSE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, c.error);
        next_line(*portal, "Register ");
        next_line(*portal, "CreateSession ");
        next_line(*portal, "BindShortcuts ");
        next_line(*portal, "Session.Close ");
        portal->write_line("press");
        next_line(*portal, "no session for press");
    }
}

// Without a portal (and, in a Wayland session without XWayland, without an
// X display) there is nothing to register with; the registration says why.
TEST_F(PortalShortcut, WithoutAPortalAWaylandSessionFallsBackToTheXGrab) {
    HeadlessDriver harness(wayland());
    auto answer = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
    ASSERT_FALSE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "failed to register shortcut: global shortcuts need an X display and none is available");
}

}  // namespace
}  // namespace orvane::testing
