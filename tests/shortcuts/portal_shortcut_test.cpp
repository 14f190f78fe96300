// The push-to-talk shortcut in a Wayland session through the desktop portal:
// a fake portal on a private session bus records the calls made to it,
// answers them, and signals presses and releases when the test says so.
// The harness shows what the page sees; the plugin in this process takes
// short bounds, for portals that stop answering.
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <glib.h>

#include "headless_driver.hpp"
#include "lib/command.hpp"
#include "lib/runtime.hpp"
#include "shortcuts/module.hpp"
#include "shortcuts/x11_shortcuts.hpp"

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

    // `mode`: the code BindShortcuts answers with, or "hold" (see the fake).
    std::unique_ptr<ChildProcess> start_portal(const std::string& mode) {
        auto portal = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_FAKE_PORTAL_PATH, mode},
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

    // The portal's lines up to the first that begins with `prefix`.
    static void skip_to(ChildProcess& portal, const std::string& prefix) {
        while (auto line = portal.read_line())
            if (line->rfind(prefix, 0) == 0) return;
        ADD_FAILURE() << "the portal never wrote " << prefix;
    }

    static void expect_event(HeadlessDriver& harness, const std::string& shortcut, bool pressed) {
        const Json event = harness.next_event();
        ASSERT_FALSE(event.is_null()) << "no event";
        EXPECT_EQ(event["event"], "hotkey.push_to_talk");
        EXPECT_EQ(event["payload"].dump(), Json({{"shortcut", shortcut}, {"pressed", pressed}}).dump());
    }

    // The portal's own next line is the one saying it did `command`: it
    // was asked for nothing meanwhile.
    static void signal_and_expect(ChildProcess& portal, HeadlessDriver& harness, const std::string& command,
                                  const std::string& shortcut, bool pressed) {
        portal.write_line(command);
        next_line(portal, "done " + command);
        expect_event(harness, shortcut, pressed);
    }

    static Json registration(const std::string& text) { return Json{{"shortcut", text}, {"registered", true}}; }

    // Whether the bus, asked until it says so, no longer has an owner for the portal's name.
    bool portal_name_is_free() const {
        for (int attempt = 0; attempt < 600; ++attempt) {
            ChildProcess ask({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.portal.Desktop"});
            for (const auto& line : ask.read_remaining_lines())
                if (line.find("boolean false") != std::string::npos) return true;
        }
        return false;
    }

    fs::path dir_;
    std::unique_ptr<ChildProcess> bus_;
    std::string address_;
};

TEST_F(PortalShortcut, BindsThroughThePortalAndItsSignalsArePressesAndReleases) {
    auto portal = start_portal("0");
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

    // A session the portal ended while the key was down: the key is let go
    // of, and the binding is made again without the page asking.
    portal->write_line("close");
    next_line(*portal, "done close");
    expect_event(harness, "control+alt+KeyP", false);
    next_line(*portal, "CreateSession ");
    EXPECT_NE(next_line(*portal, "BindShortcuts ").find("'preferred_trigger': <'CTRL+ALT+p'>"), std::string::npos);
    signal_and_expect(*portal, harness, "press", "control+alt+KeyP", true);
    signal_and_expect(*portal, harness, "release", "control+alt+KeyP", false);
}

TEST_F(PortalShortcut, APortalThatReplacesTheOneBeforeIsAskedForTheBindingAgain) {
    const std::string shortcut = "shift+control+Backslash";
    auto first = start_portal("0");
    HeadlessDriver harness(wayland());
    ASSERT_TRUE(harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}}).ok);
    next_line(*first, "Register ");
    next_line(*first, "CreateSession ");
    next_line(*first, "BindShortcuts ");
    signal_and_expect(*first, harness, "press", shortcut, true);
    signal_and_expect(*first, harness, "release", shortcut, false);

    // The new portal knows nothing of the old one's session: it is asked
    // for the binding without the page registering again.
    auto second = start_portal("0");
    EXPECT_EQ(next_line(*second, "Register "), "Register ('io.orvane.desktop', {})");
    next_line(*second, "CreateSession ");
    next_line(*second, "BindShortcuts ");
    signal_and_expect(*second, harness, "press", shortcut, true);
    signal_and_expect(*second, harness, "release", shortcut, false);
    // The page's next registration finds that binding held.
    ASSERT_TRUE(harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}}).ok);
    signal_and_expect(*second, harness, "press", shortcut, true);

    // Replaced while the key is down, with the page registering as soon as
    // the new portal is there: the key is let go of, and the new portal is
    // asked once.
    auto third = start_portal("0");
    auto answer = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.dump(), registration(default_text).dump());
    expect_event(harness, shortcut, false);
    next_line(*third, "Register ");
    next_line(*third, "CreateSession ");
    next_line(*third, "BindShortcuts ");
    signal_and_expect(*third, harness, "press", shortcut, true);
    signal_and_expect(*third, harness, "release", shortcut, false);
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
        auto portal = start_portal(std::to_string(c.response));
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

// The portal restarting just as the page registers (after a login, a crash
// of the portal): the X grab through XWayland serves meanwhile, and the
// portal that comes back is asked for the combination the page wanted.
TEST_F(PortalShortcut, ARegistrationWhileThePortalRestartsReachesTheNextPortal) {
    ChildProcess xvfb({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp"});
    auto display = xvfb.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(display) << "Xvfb did not start";
    EnvironmentChanges xwayland = wayland();
    xwayland["DISPLAY"] = ":" + *display;
    const std::string shortcut = "shift+control+Backslash";

    auto first = start_portal("0");
    HeadlessDriver harness(xwayland);
    ASSERT_TRUE(harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}}).ok);
    skip_to(*first, "BindShortcuts ");
    ::kill(first->pid(), SIGKILL);
    first->wait();
    ASSERT_TRUE(portal_name_is_free()) << "the bus still names the killed portal";

    auto answer = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["limitation"], shortcuts::xwayland_limitation) << answer.value;

    auto second = start_portal("0");
    EXPECT_EQ(next_line(*second, "Register "), "Register ('io.orvane.desktop', {})");
    next_line(*second, "CreateSession ");
    EXPECT_NE(next_line(*second, "BindShortcuts ").find("'preferred_trigger': <'CTRL+SHIFT+backslash'>"),
              std::string::npos);
    signal_and_expect(*second, harness, "press", shortcut, true);
    signal_and_expect(*second, harness, "release", shortcut, false);
}

// Without a portal (one restarting, or none yet) and, in a Wayland session
// without XWayland, without an X display, there is nothing to register with
// now; the registration says so, and the portal that comes binds it.
TEST_F(PortalShortcut, WithoutAPortalOrAnXDisplayTheNextPortalBindsTheShortcut) {
    HeadlessDriver harness(wayland());
    auto answer = harness.call("register_push_to_talk_shortcut", {{"request", Json::object()}});
    ASSERT_FALSE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "failed to register shortcut: no global shortcuts portal answers on this Wayland desktop "
                            "just now, and there is no X display to grab the shortcut on: it is bound as soon as a "
                            "portal is there");

    auto portal = start_portal("0");
    EXPECT_EQ(next_line(*portal, "Register "), "Register ('io.orvane.desktop', {})");
    next_line(*portal, "CreateSession ");
    EXPECT_NE(next_line(*portal, "BindShortcuts ").find("'preferred_trigger': <'CTRL+SHIFT+backslash'>"),
              std::string::npos);
    signal_and_expect(*portal, harness, "press", "shift+control+Backslash", true);
}

// The command run in this process, with the portal's bounds short: events
// are kept as they are emitted, and handlers run where the plugin calls them.
class PortalBounds : public PortalShortcut {
protected:
    struct Events final : EventSink {
        void emit(std::string_view name, std::string payload_json) override {
            std::lock_guard lock(mutex);
            if (name == "hotkey.push_to_talk") payloads.push_back(std::move(payload_json));
            arrived.notify_all();
        }
        std::string next() {
            std::unique_lock lock(mutex);
            if (!arrived.wait_for(lock, std::chrono::seconds(60), [&] { return !payloads.empty(); })) return "none";
            std::string payload = payloads.front();
            payloads.pop_front();
            return payload;
        }
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<std::string> payloads;
    };
    struct Inline final : MainThread {
        void post(std::function<void()> work) override { work(); }
    };

    void SetUp() override {
        PortalShortcut::SetUp();
        for (const auto& [name, value] : wayland()) {
            const char* before = std::getenv(name.c_str());
            saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void TearDown() override {
        app_.plugins().global_shortcut.reset();
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        PortalShortcut::TearDown();
    }

    // A plugin of its own for each case; the one before goes first, so a
    // portal that ends with the case tells the next case nothing.
    void use_bounds(shortcuts::PortalSettings settings) {
        app_.plugins().global_shortcut.reset();
        app_.plugins().global_shortcut = shortcuts::make_global_shortcut_plugin(app_, false, std::move(settings));
    }
    void end_case() { app_.plugins().global_shortcut.reset(); }
    static shortcuts::PortalSettings bounds(std::chrono::milliseconds call, std::chrono::milliseconds answer) {
        shortcuts::PortalSettings settings;
        settings.call_bound = call;
        settings.answer_bound = answer;
        return settings;
    }

    // The command's answer: the registration record, or its error text.
    std::string register_default() {
        auto answer = shortcuts::register_push_to_talk_shortcut(app_, std::nullopt);
        return answer.ok() ? answer.value().text : answer.error();
    }

    static std::string payload(bool pressed) {
        return Json({{"shortcut", "shift+control+Backslash"}, {"pressed", pressed}}).dump();
    }
    const std::string bound_record = registration(default_text).dump();

    void signal_and_expect_in_process(ChildProcess& portal, const std::string& command, const std::string& expected) {
        portal.write_line(command);
        next_line(portal, "done " + command);
        EXPECT_EQ(events_.next(), expected);
    }

    Events events_;
    Inline main_;
    boost::asio::io_context io_;
    AppHandle app_{events_, main_, io_};
    std::map<std::string, std::optional<std::string>> saved_;
};

// SIGSTOP: the portal keeps its name and reads nothing.
TEST_F(PortalBounds, AStoppedPortalIsNamedWithinTheBoundAndServesOnceItRuns) {
    const std::string unanswered =
        "failed to register shortcut: the desktop portal org.freedesktop.portal.Desktop did not answer within 2 s";
    for (const bool bound_before : {false, true}) {
        SCOPED_TRACE(bound_before ? "stopped while it holds the binding" : "stopped before the first registration");
        use_bounds(bounds(std::chrono::seconds(2), std::chrono::seconds(60)));
        auto portal = start_portal("0");
        if (bound_before) {
            ASSERT_EQ(register_default(), bound_record);
            skip_to(*portal, "BindShortcuts ");
        }
        ::kill(portal->pid(), SIGSTOP);
        EXPECT_EQ(register_default(), unanswered);
        ::kill(portal->pid(), SIGCONT);

        // Until the call it left waiting is answered, the portal counts as
        // silent, and a registration says so at once.
        std::string answer = register_default();
        for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             answer.find(" has not answered for ") != std::string::npos && std::chrono::steady_clock::now() < give_up;)
            answer = register_default();
        ASSERT_EQ(answer, bound_record);
        if (!bound_before) skip_to(*portal, "BindShortcuts ");
        portal->write_line("press");
        skip_to(*portal, "done press");
        EXPECT_EQ(events_.next(), payload(true));
        end_case();
    }
}

// Five registrations sent together on the portal's lane while it is stopped:
// the first waits its bound, the ones queued behind it answer with it, each
// saying how long the portal has been silent.
TEST_F(PortalBounds, RegistrationsQueuedBehindAStoppedPortalShareOneBound) {
    constexpr auto bound = std::chrono::seconds(2);
    GlibMainThread main_thread;
    AsyncRuntime runtime{1};
    AppHandle lane_app{events_, main_thread, runtime.io()};
    lane_app.plugins().global_shortcut = shortcuts::make_global_shortcut_plugin(lane_app, false, bounds(bound, bound));
    auto portal = start_portal("0");
    ::kill(portal->pid(), SIGSTOP);
    CommandRegistry registry;
    shortcuts::register_commands(registry);
    Dispatcher dispatcher(std::move(registry), lane_app, {{"register_push_to_talk_shortcut", "desktop-portal"}});
    struct Answer {
        std::string text;
        std::chrono::steady_clock::duration after{};
    };
    std::vector<Answer> answers;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        dispatcher.dispatch("register_push_to_talk_shortcut", Json{{"request", Json::object()}},
                            [&](CommandResult result) {
                                answers.push_back({result.ok() ? result.value().text : result.error(),
                                                   std::chrono::steady_clock::now() - sent});
                            });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (answers.size() < 5 && std::chrono::steady_clock::now() < give_up) g_main_context_iteration(nullptr, TRUE);
    ASSERT_EQ(answers.size(), 5u);
    const std::string cause = "the desktop portal org.freedesktop.portal.Desktop did not answer within 2 s";
    EXPECT_EQ(answers[0].text, "failed to register shortcut: " + cause);
    for (std::size_t i = 1; i < answers.size(); ++i) {
        const std::string& text = answers[i].text;
        EXPECT_TRUE(text.starts_with(
            "failed to register shortcut: the desktop portal org.freedesktop.portal.Desktop has not answered for 2"))
            << i << ": " << text;
        EXPECT_TRUE(text.ends_with(" s (" + cause + ")")) << i << ": " << text;
    }
    for (const auto& answer : answers) {
        EXPECT_GE(answer.after, bound) << answer.text;
        EXPECT_LT(answer.after, bound + std::chrono::seconds(4)) << answer.text;
    }
    ::kill(portal->pid(), SIGCONT);
    EXPECT_TRUE(dispatcher.shut_down());
    lane_app.plugins().global_shortcut.reset();
}

TEST_F(PortalBounds, ADialogLeftUnansweredEndsTheRegistration) {
    struct Case {
        const char* name;
        std::chrono::milliseconds answer_bound;
        bool portal_quits;
        std::string error;
    };
    const Case cases[] = {
        {"never answered", std::chrono::seconds(1), false,
         "failed to register shortcut: the desktop portal org.freedesktop.portal.Desktop did not answer "
         "BindShortcuts within 1 s"},
        {"the portal quits", std::chrono::minutes(5), true,
         "failed to register shortcut: the desktop portal went away before it answered BindShortcuts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_bounds(bounds(std::chrono::seconds(20), c.answer_bound));
        auto portal = start_portal("hold");
        auto answer = std::async(std::launch::async, [&] { return register_default(); });
        skip_to(*portal, "BindShortcuts ");
        if (c.portal_quits) {
            portal->close_stdin();
            portal->wait();
        }
        EXPECT_EQ(answer.get(), c.error);
        if (!c.portal_quits) {
            next_line(*portal, "Session.Close ");
            portal->write_line("press");
            next_line(*portal, "no session for press");
        }
        end_case();
    }
}

// The page registers at every Speak; one dialog at a time is enough.
TEST_F(PortalBounds, ARegistrationWhileTheDialogIsOpenSharesItsAnswer) {
    struct Case {
        int code;
        std::string outcome;
    };
    const Case cases[] = {
        {0, registration(default_text).dump()},
        {1, "failed to register shortcut: the shortcut was declined in the desktop's dialog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::promise<void> joined;
        auto settings = bounds(std::chrono::seconds(20), std::chrono::minutes(5));
        settings.joined = [&] { joined.set_value(); };
        use_bounds(settings);
        auto portal = start_portal("hold");
        auto first = std::async(std::launch::async, [&] { return register_default(); });
        skip_to(*portal, "BindShortcuts ");
        auto second = std::async(std::launch::async, [&] { return register_default(); });
        ASSERT_EQ(joined.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        portal->write_line("answer " + std::to_string(c.code));
        EXPECT_EQ(first.get(), c.outcome);
        EXPECT_EQ(second.get(), c.outcome);
        skip_to(*portal, "done answer");
        if (c.code == 0) {
            signal_and_expect_in_process(*portal, "press", payload(true));
        } else {
            next_line(*portal, "Session.Close ");
            portal->write_line("press");
            next_line(*portal, "no session for press");
        }
        end_case();
    }
}

}  // namespace
}  // namespace orvane::testing
