// Saves of real harness processes against a real gnome-keyring, cut short
// in the middle of their keychain writes (the harness killed, the keyring
// killed or stopped), two harnesses saving into one folder at once, and a
// file-size limit. After each, a load from a fresh process gives every field
// from one save. The program runs inside a private D-Bus session with
// nothing to start on demand (CMakeLists.txt).
#include <atomic>
#include <fstream>
#include <optional>
#include <csignal>
#include <map>
#include <string>
#include <thread>

#include <sys/file.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "secrets/keychain.hpp"
#include "tests/secrets/keyring_daemon.hpp"
#include "tests/secrets/support.hpp"

namespace orvane::secrets {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::testing::Answer;
using orvane::testing::ChildProcess;
using orvane::testing::EnvironmentChanges;
using orvane::testing::HeadlessDriver;

constexpr std::array<const char*, 6> secret_keys = {"deepgramApiKey",   "openaiApiKey", "cartesiaApiKey",
                                                    "elevenlabsApiKey", "hermesSecret", "replySecret"};

// Polls a condition a little apart, for as long as a loaded machine could need.
template <class Condition>
bool eventually(Condition&& condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Watches the bus for the keyring's item writes (CreateItem) and, at the
// chosen one, sends a signal to a process from the bus's own thread, before
// the keyring can answer many more: the point of a cut is then fixed by the
// save's own calls, not by timing.
class CreateItemWatch {
public:
    CreateItemWatch(int at_call, pid_t target, int signal) : at_call_(at_call), target_(target), signal_(signal) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        monitor_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!monitor_) {
            ADD_FAILURE() << "no monitor connection: " << (error ? error->message : "");
            return;
        }
        g_dbus_connection_add_filter(monitor_, &CreateItemWatch::filter, this, nullptr);
        const gchar* rules[] = {"type='method_call',member='CreateItem'", nullptr};
        GVariant* reply = g_dbus_connection_call_sync(monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                      g_variant_new("(^asu)", rules, 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
        if (!reply) ADD_FAILURE() << "BecomeMonitor: " << (error ? error->message : "");
        else g_variant_unref(reply);
    }
    ~CreateItemWatch() {
        if (monitor_) {
            g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
            g_object_unref(monitor_);
        }
    }
    bool fired() const { return fired_.load(); }

private:
    // Runs on the bus's own thread. Watched calls are dropped here (this
    // connection is no party to them); everything else goes on as usual.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto* self = static_cast<CreateItemWatch*>(data);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_member(message), "CreateItem") != 0)
            return message;
        if (++self->seen_ == self->at_call_) {
            ::kill(self->target_, self->signal_);
            self->fired_ = true;
        }
        g_object_unref(message);
        return nullptr;
    }

    int at_call_;
    pid_t target_;
    int signal_;
    int seen_ = 0;
    std::atomic<bool> fired_{false};
    GDBusConnection* monitor_ = nullptr;
};

// Every field of a save carries its tag.
Json tagged_settings(const std::string& tag) {
    Json settings = Json::object();
    for (const char* key : secret_keys) settings[key] = tag + "-" + key;
    settings["cartesiaVoiceId"] = tag + "-voice";
    settings["elevenlabsVoiceId"] = "";
    settings["themeMode"] = tag;
    return settings;
}

std::string save_line(int id, const std::string& tag) {
    return Json{{"id", id}, {"command", "save_provider_settings"}, {"args", {{"settings", tagged_settings(tag)}}}}
        .dump();
}

// The tag that every field of a loaded record carries, or "" for a mix.
std::string tag_of(const Json& loaded) {
    const std::string tag = loaded.value("themeMode", "");
    if (loaded.value("cartesiaVoiceId", "") != tag + "-voice") return "";
    for (const char* key : secret_keys) {
        if (loaded.value(key, "") != tag + "-" + key) return "";
    }
    return tag;
}

class InterruptedSaves : public testing::KeyringHome {
protected:
    EnvironmentChanges environment() const { return {{"HOME", home.string()}}; }
    std::unique_ptr<ChildProcess> harness() const {
        return std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_HEADLESS_PATH}, environment());
    }

    // A fresh process's load: every field from one save, named by its tag.
    void expect_one_save(const std::string& expected_tag) {
        HeadlessDriver fresh(environment());
        auto loaded = fresh.call("load_provider_settings");
        ASSERT_TRUE(loaded.ok) << loaded.value;
        EXPECT_EQ(tag_of(loaded.value), expected_tag) << loaded.value.dump();
        // Settled: no journal, no copy of the found values.
        EXPECT_FALSE(fs::exists(settings_file().parent_path() / ".dev-secrets.json.journal"));
        auto copy = secret_service_keychain().read("secretsBeforeSave");
        ASSERT_TRUE(copy.ok()) << copy.error();
        EXPECT_FALSE(copy.value().has_value());
    }

    // Which tag each item now holds, read straight from the keyring.
    std::vector<std::string> stored_tags() {
        std::vector<std::string> tags;
        for (const char* key : secret_keys) {
            auto value = secret_service_keychain().read(key);
            std::string tag = value.ok() && value.value() ? *value.value() : "?";
            tags.push_back(tag.substr(0, tag.find('-')));
        }
        return tags;
    }

    void save_previous() {
        HeadlessDriver app(environment());
        auto saved = app.call("save_provider_settings", {{"settings", tagged_settings("previous")}});
        ASSERT_TRUE(saved.ok) << saved.value;
    }
};

// Three stored fields of the new save and three of the previous one: the
// harness killed after its second field's write (the third CreateItem, the
// first keeping what the save found) while the keyring is held still.
TEST_F(InterruptedSaves, AHarnessKilledDuringItsKeychainWritesLoadsAsOneSave) {
    save_previous();
    auto app = harness();
    {
        CreateItemWatch watch(3, keyring->pid(), SIGSTOP);
        app->write_line(save_line(1, "next"));
        ASSERT_TRUE(eventually([&] { return watch.fired(); })) << "the save made no third CreateItem";
    }
    ::kill(app->pid(), SIGKILL);
    EXPECT_EQ(app->wait(), 128 + SIGKILL);
    ::kill(keyring->pid(), SIGCONT);

    const auto mixed = stored_tags();
    EXPECT_EQ(mixed.front(), "next") << "the kill came before the save's first write";
    EXPECT_EQ(mixed.back(), "previous") << "the kill came after the save's last write";
    expect_one_save("previous");
}

// The home on tmpfs, whose inode numbers say nothing of which file is which.
class InterruptedSavesOnTmpfs : public InterruptedSaves {
protected:
    void SetUp() override {
        struct statfs info {};
        if (::statfs("/dev/shm", &info) != 0 || info.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
        const char* tmpdir = std::getenv("TMPDIR");
        if (tmpdir) saved_tmpdir = tmpdir;
        ::setenv("TMPDIR", "/dev/shm", 1);
        InterruptedSaves::SetUp();
        if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    std::optional<std::string> saved_tmpdir;
};

// A save killed during its keyring writes leaves its journal and its copy
// of the found values; then a save as an earlier version makes it, which
// knows nothing of either: the file written beside its place and renamed
// over it, and the six items written straight. The next load gives that
// later save, every field of it.
TEST_F(InterruptedSavesOnTmpfs, AnInterruptedSaveNeverUndoesALaterSaveOfAnEarlierVersion) {
    save_previous();
    auto app = harness();
    {
        // At its first field's write: the copy of the found values is in
        // the keyring, and five more writes stand between the kill and the
        // save's end, however slow the watch is to send it.
        CreateItemWatch watch(2, keyring->pid(), SIGSTOP);
        app->write_line(save_line(1, "next"));
        ASSERT_TRUE(eventually([&] { return watch.fired(); })) << "the save made no third CreateItem";
    }
    ::kill(app->pid(), SIGKILL);
    EXPECT_EQ(app->wait(), 128 + SIGKILL);
    ::kill(keyring->pid(), SIGCONT);
    const fs::path folder = settings_file().parent_path();
    ASSERT_TRUE(fs::exists(folder / ".dev-secrets.json.journal"));

    Json later = tagged_settings("later");
    for (const char* key : secret_keys) {
        ASSERT_TRUE(secret_service_keychain().write(key, later[key].get<std::string>()).ok()) << key;
        later[key] = "";
    }
    std::ofstream(folder / "dev-secrets.json.new", std::ios::binary) << later.dump(2);
    fs::rename(folder / "dev-secrets.json.new", settings_file());

    expect_one_save("later");
}

// The keyring killed (nothing starts another) or stopped (the first call
// waits out its 5 s bound, the put-back behind it fails at once with that
// silence) in the middle of the writes: the save fails, and
// what it could not put back then is put back by the next load.
TEST_F(InterruptedSaves, AKeyringKilledOrStoppedDuringTheWritesLeavesOneSave) {
    struct Case {
        const char* name;
        int signal;
        std::string error_start;
    };
    const Case cases[] = {
        {"killed", SIGKILL, "failed to store provider secrets in Secret Service: no Secret Service is running: "},
        {"stopped", SIGSTOP,
         "failed to store provider secrets in Secret Service: the Secret Service did not answer within 5 s; the "
         "provider secrets in Secret Service could not be put back: the Secret Service has not answered for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_previous();
        HeadlessDriver app(environment());
        Answer saved;
        {
            CreateItemWatch watch(3, keyring->pid(), c.signal);
            saved = app.call("save_provider_settings", {{"settings", tagged_settings("next")}});
            EXPECT_TRUE(watch.fired());
        }
        ASSERT_FALSE(saved.ok);
        EXPECT_EQ(saved.value.get<std::string>().rfind(c.error_start, 0), 0u) << saved.value;
        EXPECT_NE(saved.value.get<std::string>().find("could not be put back"), std::string::npos) << saved.value;
        if (c.signal == SIGKILL) {
            keyring->wait_gone();
            // Still gone: a load says a save was interrupted rather than mixing.
            auto loaded = app.call("load_provider_settings");
            ASSERT_FALSE(loaded.ok);
            EXPECT_EQ(loaded.value.get<std::string>().rfind(
                          "failed to read provider secrets from Secret Service: a save was interrupted and its "
                          "secrets could not be put back: no Secret Service is running",
                          0),
                      0u)
                << loaded.value;
            keyring->start();
        } else {
            ::kill(keyring->pid(), SIGCONT);
        }
        expect_one_save("previous");
    }
}

// Two harnesses save into one folder at once, each its own records: every
// save succeeds (none removes the other's staged file), and a fresh load
// gives one save's fields, the last one of either harness.
TEST_F(InterruptedSaves, TwoHarnessesSavingIntoOneFolderTakeTurns) {
    constexpr int saves = 30;
    auto first = harness();
    auto second = harness();
    for (int i = 1; i <= saves; ++i) {
        first->write_line(save_line(i, "a" + std::to_string(i)));
        second->write_line(save_line(i, "b" + std::to_string(i)));
    }
    for (auto* app : {first.get(), second.get()}) {
        int answered = 0;
        while (answered < saves) {
            auto line = app->read_line(std::chrono::minutes(2));
            ASSERT_TRUE(line.has_value()) << "answers stopped after " << answered;
            const auto answer = Json::parse(*line);
            if (!answer.contains("id")) continue;
            ++answered;
            EXPECT_TRUE(answer.contains("ok")) << *line;
        }
        app->close_stdin();
        EXPECT_EQ(app->wait(), 0);
    }
    HeadlessDriver fresh(environment());
    auto loaded = fresh.call("load_provider_settings");
    ASSERT_TRUE(loaded.ok) << loaded.value;
    const std::string tag = tag_of(loaded.value);
    EXPECT_TRUE(tag == "a" + std::to_string(saves) || tag == "b" + std::to_string(saves)) << loaded.value.dump();
    // Nothing staged is left behind.
    for (const auto& entry : fs::directory_iterator(settings_file().parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "dev-secrets.json" || name == ".dev-secrets.json.lock") << name;
    }
}

// A harness whose save holds the settings lock is stopped in its keyring
// steps, where it waits on the stopped keyring: another harness's save waits
// 10 s for it and fails naming the lock and what its holder waits for; once
// the first goes on, the second saves.
TEST_F(InterruptedSaves, AStuckSaveOfAnotherProcessHoldsASaveForItsBoundOnly) {
    save_previous();
    const fs::path lock_file = settings_file().parent_path() / ".dev-secrets.json.lock";
    auto lock_is_held = [&] {
        const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    };
    auto stuck = harness();
    ::kill(keyring->pid(), SIGSTOP);
    stuck->write_line(save_line(1, "stuck"));
    // The holder notes its step in the lock file; it cannot pass the keyring's.
    auto in_keyring_steps = [&] { return lock_is_held() && read_file(lock_file) == "keychain"; };
    ASSERT_TRUE(eventually(in_keyring_steps));
    ::kill(stuck->pid(), SIGSTOP);
    ::kill(keyring->pid(), SIGCONT);
    ASSERT_TRUE(lock_is_held()) << "the stuck save ended before it was stopped";

    HeadlessDriver other(environment());
    auto saved = other.call("save_provider_settings", {{"settings", tagged_settings("other")}});
    ASSERT_FALSE(saved.ok);
    EXPECT_EQ(saved.value,
              "failed to write provider settings: another process is waiting for the keyring's unlock prompt and "
              "held the settings lock " +
                  lock_file.string() + " for more than 10 s; unlock the keyring there, or dismiss its prompt");

    ::kill(stuck->pid(), SIGCONT);
    auto answer = stuck->read_line(std::chrono::minutes(1));
    ASSERT_TRUE(answer.has_value());
    saved = other.call("save_provider_settings", {{"settings", tagged_settings("other")}});
    EXPECT_TRUE(saved.ok) << saved.value;
    expect_one_save("other");
}

// Under a file-size limit smaller than the settings file, the save fails
// with the write's error and the harness lives on to answer the next call.
TEST_F(InterruptedSaves, AFileSizeLimitFailsTheSaveNotTheProcess) {
    save_previous();
    rlimit unlimited{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rlimit limited = unlimited;
    limited.rlim_cur = 256;  // the settings file is about 1 KiB
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    HeadlessDriver app(environment());  // inherits the limit
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);

    auto saved = app.call("save_provider_settings", {{"settings", tagged_settings("next")}});
    ASSERT_FALSE(saved.ok);
    EXPECT_EQ(saved.value, "failed to write provider settings: File too large (os error 27)");
    auto loaded = app.call("load_provider_settings");
    ASSERT_TRUE(loaded.ok) << loaded.value;
    EXPECT_EQ(tag_of(loaded.value), "previous");
    expect_one_save("previous");
}

}  // namespace
}  // namespace orvane::secrets
