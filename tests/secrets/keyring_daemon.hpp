#pragma once
// A real gnome-keyring for the tests that run inside a private D-Bus session:
// started, killed, restarted locked, replaced and stopped as a desktop does.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "tests/secrets/support.hpp"

namespace orvane::secrets::testing {

namespace fs = std::filesystem;
using orvane::testing::ChildProcess;
using orvane::testing::EnvironmentChanges;

inline constexpr const char* password = "orvane-test-password";
inline constexpr const char* service_name = "org.freedesktop.secrets";

inline GDBusConnection* session_bus() {
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

// Waits, on a context of its own, until the Secret Service's name has an
// owner (or none), for as long as a loaded machine could need.
inline bool wait_for_service(bool owned) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct State {
        bool owned = false;
        bool gave_up = false;
    } state;
    const guint watch = g_bus_watch_name_on_connection(
        session_bus(), service_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<State*>(data)->owned = true; },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->owned = false; }, &state,
        nullptr);
    GSource* limit = g_timeout_source_new_seconds(60);
    g_source_set_callback(
        limit,
        [](gpointer data) -> gboolean {
            static_cast<State*>(data)->gave_up = true;
            return G_SOURCE_REMOVE;
        },
        &state, nullptr);
    g_source_attach(limit, context);
    // The watcher reports the name's state once at the start, then changes.
    g_main_context_iteration(context, TRUE);
    while (state.owned != owned && !state.gave_up) g_main_context_iteration(context, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    g_bus_unwatch_name(watch);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return state.owned == owned;
}

// gnome-keyring with only its secrets component, its login keyring created
// (at the first start) and unlocked with the password read on its input.
class KeyringDaemon {
public:
    explicit KeyringDaemon(const fs::path& home) : home_(home) { start(); }
    ~KeyringDaemon() {
        if (daemon_) ::kill(daemon_->pid(), SIGCONT);
    }

    void start() {
        daemon_ = launch({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
        ASSERT_TRUE(wait_for_service(true)) << "the keyring did not take the Secret Service's name";
    }
    // As after a crash, when the bus or an autologin desktop starts it
    // without the password: the login keyring is loaded locked from its file.
    void restart_locked() {
        kill();
        daemon_ = launch({"gnome-keyring-daemon", "--foreground", "--components=secrets"});
        ASSERT_TRUE(wait_for_service(true)) << "the keyring did not take the Secret Service's name";
    }
    // A new keyring takes over as `gnome-keyring-daemon --replace` does: the
    // old one gives up the name and quits, and for a moment nobody owns it.
    void replace() {
        auto next = launch({"gnome-keyring-daemon", "--replace", "--foreground", "--unlock", "--components=secrets"});
        daemon_->wait();
        daemon_ = std::move(next);
        ASSERT_TRUE(wait_for_service(true)) << "the new keyring did not take the Secret Service's name";
    }
    void kill() {
        ::kill(daemon_->pid(), SIGKILL);
        wait_gone();
    }
    void restart() {
        kill();
        start();
    }
    // Killed from outside: waits for it to end and give up the name.
    void wait_gone() {
        daemon_->wait();
        daemon_.reset();
        ASSERT_TRUE(wait_for_service(false)) << "the killed keyring still owns the name";
    }
    void stop() { ::kill(daemon_->pid(), SIGSTOP); }
    void resume() { ::kill(daemon_->pid(), SIGCONT); }
    pid_t pid() const { return daemon_->pid(); }

private:
    std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& argv) {
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        auto daemon = std::make_unique<ChildProcess>(
            argv, EnvironmentChanges{{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", (home_ / "run").string()}});
        if (std::find(argv.begin(), argv.end(), "--unlock") != argv.end()) daemon->write_line(password);
        daemon->close_stdin();
        return daemon;
    }

    fs::path home_;
    std::unique_ptr<ChildProcess> daemon_;
};

// A private HOME with its own running keyring, for each test.
class KeyringHome : public TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        keyring = std::make_unique<KeyringDaemon>(home);
    }
    void TearDown() override {
        keyring.reset();
        TemporaryHome::TearDown();
    }

    std::unique_ptr<KeyringDaemon> keyring;
};

}  // namespace orvane::secrets::testing
