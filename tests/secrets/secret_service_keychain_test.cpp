// The keychain and the settings commands against a real gnome-keyring that
// is killed and restarted, locked and stopped while the app runs. The whole
// program runs inside a private D-Bus session with nothing to start on
// demand (CMakeLists.txt), so only the keyring the test runs owns the name.
#include <csignal>
#include <future>
#include <string>

#include <sys/resource.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "secrets/settings_file.hpp"
#include "tests/secrets/support.hpp"

namespace orvane::secrets {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::testing::ChildProcess;
using orvane::testing::EnvironmentChanges;
using orvane::testing::HeadlessDriver;

constexpr const char* service_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";

GDBusConnection* session_bus() {
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

// Waits, on a context of its own, until the Secret Service's name has an
// owner (or none), for as long as a loaded machine could need.
bool wait_for_service(bool owned) {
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

GVariant* call_service(const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session_bus(), service_name, service_path, service_interface, method,
                                                  arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    EXPECT_EQ(error, nullptr) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return reply;
}

// Locks the default collection as the desktop does (screen lock, autologin).
void lock_default_collection() {
    GVariant* alias = call_service("ReadAlias", g_variant_new("(s)", "default"));
    ASSERT_NE(alias, nullptr);
    const gchar* collection = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    ASSERT_STRNE(collection, "/") << "no default collection";
    const gchar* paths[] = {collection};
    GVariant* reply = call_service("Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
    if (reply) g_variant_unref(reply);
    g_variant_unref(alias);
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
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
            EnvironmentChanges{{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", (home_ / "run").string()}});
        daemon_->write_line("orvane-test-password");
        daemon_->close_stdin();
        ASSERT_TRUE(wait_for_service(true)) << "the keyring did not take the Secret Service's name";
    }
    void kill() {
        ::kill(daemon_->pid(), SIGKILL);
        daemon_->wait();
        daemon_.reset();
        ASSERT_TRUE(wait_for_service(false)) << "the killed keyring still owns the name";
    }
    void restart() {
        kill();
        start();
    }
    void stop() { ::kill(daemon_->pid(), SIGSTOP); }
    void resume() { ::kill(daemon_->pid(), SIGCONT); }

private:
    fs::path home_;
    std::unique_ptr<ChildProcess> daemon_;
};

Json settings_with(const std::string& openai_key, const std::string& theme) {
    return Json{{"deepgramApiKey", ""},
                {"openaiApiKey", openai_key},
                {"cartesiaApiKey", ""},
                {"cartesiaVoiceId", "voice"},
                {"elevenlabsApiKey", ""},
                {"elevenlabsVoiceId", ""},
                {"hermesSecret", ""},
                {"replySecret", ""},
                {"themeMode", theme}};
}

class SecretServiceKeyring : public testing::TemporaryHome {
protected:
    void SetUp() override {
        TemporaryHome::SetUp();
        keyring = std::make_unique<KeyringDaemon>(home);
    }
    void TearDown() override {
        keyring.reset();
        TemporaryHome::TearDown();
    }

    HeadlessDriver app() const { return HeadlessDriver(EnvironmentChanges{{"HOME", home.string()}}); }

    static void expect_load(HeadlessDriver& app, const std::string& openai_key, const std::string& theme) {
        auto loaded = app.call("load_provider_settings");
        ASSERT_TRUE(loaded.ok) << loaded.value;
        EXPECT_EQ(loaded.value["openaiApiKey"], openai_key);
        EXPECT_EQ(loaded.value["themeMode"], theme);
    }

    std::unique_ptr<KeyringDaemon> keyring;
};

TEST_F(SecretServiceKeyring, ARestartedKeyringIsFoundAgainWithoutRestartingTheApp) {
    auto harness = app();
    ASSERT_TRUE(harness.call("save_provider_settings", {{"settings", settings_with("sk-first", "dark")}}).ok);
    ASSERT_TRUE(harness.call("set_desktop_session_token", {{"token", "desk-1"}}).ok);
    expect_load(harness, "sk-first", "dark");

    keyring->kill();
    auto loaded = harness.call("load_provider_settings");
    ASSERT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.value.get<std::string>().rfind(
                  "failed to read provider secrets from Secret Service: no Secret Service is running: ", 0),
              0u)
        << loaded.value;

    keyring->start();
    expect_load(harness, "sk-first", "dark");
    auto token = harness.call("get_desktop_session_token");
    EXPECT_TRUE(token.ok && token.value == "desk-1") << token.value;
    auto saved = harness.call("save_provider_settings", {{"settings", settings_with("sk-second", "light")}});
    EXPECT_TRUE(saved.ok) << saved.value;
    EXPECT_TRUE(harness.call("set_desktop_session_token", {{"token", "desk-2"}}).ok);

    // Replaced while the app is idle, and the app's own process works on.
    keyring->restart();
    expect_load(harness, "sk-second", "light");
    token = harness.call("get_desktop_session_token");
    EXPECT_TRUE(token.ok && token.value == "desk-2") << token.value;
}

// Replaced between two calls of one conversation (as between two fields of
// one load): the call that meets the vanished keyring, or its session, asks
// the successor once more.
TEST_F(SecretServiceKeyring, AKeyringReplacedDuringAConversationIsAskedAgain) {
    Keychain& keychain = secret_service_keychain();
    ASSERT_TRUE(keychain.write("openaiApiKey", "sk-kept").ok());
    std::optional<std::string> before, after;
    auto talked = keychain.in_one_conversation([&]() -> Status {
        ORVANE_TRY(first, keychain.read("openaiApiKey"));
        before = first;
        keyring->restart();
        ORVANE_TRY(second, keychain.read("openaiApiKey"));
        after = second;
        return keychain.write("cartesiaApiKey", "ca-new");
    });
    ASSERT_TRUE(talked.ok()) << talked.error();
    EXPECT_EQ(before, "sk-kept");
    EXPECT_EQ(after, "sk-kept");
    EXPECT_EQ(keychain.read("cartesiaApiKey").value(), "ca-new");
}

// No prompt can be shown here (no desktop, no prompter on the bus): the
// unlock the keychain asks for ends unanswered, which is the dismissed path.
TEST_F(SecretServiceKeyring, ALockedKeyringIsNamedAndNeverReadAsEmpty) {
    auto harness = app();
    ASSERT_TRUE(harness.call("save_provider_settings", {{"settings", settings_with("sk-kept", "dark")}}).ok);
    ASSERT_TRUE(harness.call("set_desktop_session_token", {{"token", "desk-kept"}}).ok);
    const std::string file_before = read_file(settings_file());
    lock_default_collection();

    const std::string locked = "the keyring is locked: its unlock prompt was dismissed or could not be shown";
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"load_provider_settings", Json::object(), "failed to read provider secrets from Secret Service: " + locked},
        // The page shows blank keys after a load it could not make: a save of
        // those blanks must not remove the stored ones.
        {"save_provider_settings", {{"settings", settings_with("", "light")}},
         "failed to store provider secrets in Secret Service: " + locked},
        {"save_provider_settings", {{"settings", settings_with("sk-new", "light")}},
         "failed to store provider secrets in Secret Service: " + locked},
        {"get_desktop_session_token", Json::object(), "failed to read desktop session token from Secret Service: " + locked},
        {"clear_desktop_session_token", Json::object(),
         "failed to remove desktop session token from Secret Service: " + locked},
        {"set_desktop_session_token", {{"token", "desk-new"}},
         "failed to store desktop session token in Secret Service: " + locked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (" " + c.args.dump()));
        auto answer = harness.call(c.command, c.args);
        ASSERT_FALSE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, c.error);
    }
    EXPECT_EQ(read_file(settings_file()), file_before);

    // Unlocked again (here by the keyring's own start with the password),
    // everything stored before the lock is there.
    keyring->restart();
    expect_load(harness, "sk-kept", "dark");
    auto token = harness.call("get_desktop_session_token");
    EXPECT_TRUE(token.ok && token.value == "desk-kept") << token.value;
}

// The same calls the commands make, from worker threads, with a short bound.
TEST_F(SecretServiceKeyring, AStoppedKeyringFailsEachCallWithinItsBoundAndWorksOnceItAnswers) {
    auto keychain = make_secret_service_keychain({std::chrono::milliseconds(300), std::chrono::minutes(5)});
    ASSERT_TRUE(keychain->write("openaiApiKey", "sk-before").ok());

    keyring->stop();
    const std::string no_answer = "the Secret Service did not answer within 300 ms";
    const auto started = std::chrono::steady_clock::now();
    auto load = std::async(std::launch::async, [&] { return load_provider_settings(*keychain); });
    auto write = std::async(std::launch::async, [&] { return keychain->write("cartesiaApiKey", "x"); });
    auto remove = std::async(std::launch::async, [&] { return keychain->remove("openaiApiKey"); });
    auto loaded = load.get();
    auto written = write.get();
    auto removed = remove.get();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "failed to read provider secrets from Secret Service: " + no_answer);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), no_answer);
    EXPECT_EQ(written.error_kind(), FailureKind::timed_out);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), no_answer);
    // The bus's own limit, 25 s, would have been the wait without a bound.
    EXPECT_LT(waited, std::chrono::seconds(20));

    keyring->resume();
    auto read = std::async(std::launch::async, [&] { return keychain->read("openaiApiKey"); }).get();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), "sk-before");
}

// A file size limit stands in for a full disk: the settings text cannot be
// written, whoever runs the test (a read-only folder stops no root).
TEST_F(SecretServiceKeyring, ASaveTheDiskRefusesLeavesFileAndKeyringAsTheyWere) {
    Keychain& keychain = secret_service_keychain();
    ProviderSettings before = empty_provider_settings();
    before.openai_api_key = "sk-old";
    before.theme_mode = "dark";
    ASSERT_TRUE(save_provider_settings(keychain, before).ok());
    const std::string file_before = read_file(settings_file());

    ProviderSettings refused = before;
    refused.openai_api_key = "sk-refused";
    refused.deepgram_api_key = "dg-refused";
    refused.theme_mode = "light";
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit full{64, limit.rlim_max};
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &full);
    auto saved = save_provider_settings(keychain, refused);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "failed to write provider settings: File too large (os error 27)");
    EXPECT_EQ(read_file(settings_file()), file_before);
    auto loaded = load_provider_settings(keychain);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), before);
    // The file and the lock that saves take turns on; no temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_file().parent_path()), fs::directory_iterator{}), 2);
}

}  // namespace
}  // namespace orvane::secrets
