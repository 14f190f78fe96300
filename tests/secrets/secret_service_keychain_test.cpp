// The keychain and the settings commands against a real gnome-keyring that
// is killed and restarted, locked and stopped while the app runs. The whole
// program runs inside a private D-Bus session with nothing to start on
// demand (CMakeLists.txt), so only the keyring the test runs owns the name.
#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "secrets/settings_file.hpp"
#include "tests/secrets/keyring_daemon.hpp"
#include "tests/secrets/support.hpp"

namespace orvane::secrets {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::testing::ChildProcess;
using orvane::testing::EnvironmentChanges;
using orvane::testing::HeadlessDriver;
using testing::service_name;
using testing::session_bus;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";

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

// A keychain that found the keyring silent fails at once until the keyring
// has answered the ask it sent apart: read until then, within a bound.
Result<std::optional<std::string>> read_once_the_keyring_answers(Keychain& keychain, const std::string& account) {
    auto read = keychain.read(account);
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); !read.ok() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(milliseconds(20));
        read = keychain.read(account);
    }
    return read;
}

class SecretServiceKeyring : public testing::KeyringHome {
protected:

    HeadlessDriver app() const { return HeadlessDriver(EnvironmentChanges{{"HOME", home.string()}}); }

    static void expect_load(HeadlessDriver& app, const std::string& openai_key, const std::string& theme) {
        auto loaded = app.call("load_provider_settings");
        ASSERT_TRUE(loaded.ok) << loaded.value;
        EXPECT_EQ(loaded.value["openaiApiKey"], openai_key);
        EXPECT_EQ(loaded.value["themeMode"], theme);
    }

    void expect_locked_keyring_named(HeadlessDriver& harness, const std::function<void()>& lock);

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
// Locked by the desktop, the keyring still knows its items; restarted
// without the password, it has them only from its file, where a search by
// the schema finds none.
TEST_F(SecretServiceKeyring, ALockedKeyringIsNamedAndNeverReadAsEmpty) {
    const std::pair<const char*, std::function<void()>> lockings[] = {
        {"locked by the desktop", [] { lock_default_collection(); }},
        {"restarted without the password", [this] { keyring->restart_locked(); }},
    };
    auto harness = app();
    for (const auto& [locking, lock] : lockings) {
        SCOPED_TRACE(locking);
        expect_locked_keyring_named(harness, lock);
    }
}

void SecretServiceKeyring::expect_locked_keyring_named(HeadlessDriver& harness, const std::function<void()>& lock) {
    ASSERT_TRUE(harness.call("save_provider_settings", {{"settings", settings_with("sk-kept", "dark")}}).ok);
    ASSERT_TRUE(harness.call("set_desktop_session_token", {{"token", "desk-kept"}}).ok);
    const std::string file_before = read_file(settings_file());
    lock();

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
    // Stored within the usual bound: a loaded machine may take longer than
    // the short one for a call that is answered.
    ASSERT_TRUE(secret_service_keychain().write("openaiApiKey", "sk-before").ok());
    auto keychain = make_secret_service_keychain({std::chrono::milliseconds(300), std::chrono::minutes(5)});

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
    // A call that starts once another has let the bound pass (a thread
    // started late on a loaded machine) fails at once with that silence.
    const auto names_the_silence = [&](const std::string& text) {
        return text.ends_with(no_answer) || text.find("the Secret Service has not answered for ") != std::string::npos;
    };
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().starts_with("failed to read provider secrets from Secret Service: ")) << loaded.error();
    EXPECT_TRUE(names_the_silence(loaded.error())) << loaded.error();
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(names_the_silence(written.error())) << written.error();
    EXPECT_EQ(written.error_kind(), FailureKind::timed_out);
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(names_the_silence(removed.error())) << removed.error();
    // The bus's own limit, 25 s, would have been the wait without a bound.
    EXPECT_LT(waited, std::chrono::seconds(20));

    // Until the keyring answers again, calls fail at once saying for how
    // long it has not.
    const auto again = Clock::now();
    auto still = keychain->read("openaiApiKey");
    ASSERT_FALSE(still.ok());
    EXPECT_TRUE(still.error().starts_with("the Secret Service has not answered for ")) << still.error();
    EXPECT_LT(Clock::now() - again, milliseconds(300));

    keyring->resume();
    auto read = read_once_the_keyring_answers(*keychain, "openaiApiKey");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), "sk-before");
}

// Five commands sent together to a stopped keyring wait on their lanes one
// behind the other (the settings' lane and the session token's): the first
// of each waits its bound, the others share that wait and answer at once
// after it, each saying how long the keyring has been silent, never longer
// than it was.
TEST_F(SecretServiceKeyring, CommandsQueuedBehindAStoppedKeyringShareOneWait) {
    auto harness = app();
    ASSERT_TRUE(harness.call("save_provider_settings", {{"settings", settings_with("sk-kept", "dark")}}).ok);
    keyring->stop();

    ChildProcess queued({ORVANE_HEADLESS_PATH}, EnvironmentChanges{{"HOME", home.string()}});
    const std::vector<std::pair<std::string, Json>> commands = {
        {"load_provider_settings", Json::object()},
        {"get_desktop_session_token", Json::object()},
        {"save_provider_settings", {{"settings", settings_with("sk-new", "light")}}},
        {"set_desktop_session_token", {{"token", "desk-new"}}},
        {"load_provider_settings", Json::object()},
    };
    const auto sent = Clock::now();
    for (std::size_t i = 0; i < commands.size(); ++i)
        queued.write_line(Json{{"id", i}, {"command", commands[i].first}, {"args", commands[i].second}}.dump());

    const milliseconds bound = std::chrono::seconds(5);
    std::map<std::size_t, std::pair<std::string, milliseconds>> answers;
    while (answers.size() < commands.size()) {
        auto line = queued.read_line(std::chrono::seconds(120));
        ASSERT_TRUE(line) << "only " << answers.size() << " answers";
        auto message = Json::parse(*line);
        if (!message.contains("id")) continue;
        ASSERT_TRUE(message.contains("error")) << *line;
        answers[message["id"].get<std::size_t>()] = {
            message["error"].get<std::string>(), std::chrono::duration_cast<milliseconds>(Clock::now() - sent)};
    }
    EXPECT_EQ(answers[0].first, "failed to read provider secrets from Secret Service: the Secret Service did not "
                                "answer within 5 s");
    const std::regex silent("the Secret Service has not answered for ([0-9.]+) s$");
    for (std::size_t i = 1; i < commands.size(); ++i) {
        const auto& [text, waited] = answers[i];
        SCOPED_TRACE(commands[i].first + " answered after " + std::to_string(waited.count()) + " ms: " + text);
        // One behind the other, each would have waited a bound of its own.
        EXPECT_LT(waited, 2 * bound);
        // The session token's first command asks the keyring alongside the load.
        if (i == 1 && text == "failed to read desktop session token from Secret Service: the Secret Service did not "
                              "answer within 5 s")
            continue;
        std::smatch stated;
        ASSERT_TRUE(std::regex_search(text, stated, silent));
        // Rounded to a tenth of a second.
        EXPECT_LE(std::stod(stated[1]) * 1000, waited.count() + 50.0);
        EXPECT_GE(std::stod(stated[1]) * 1000, bound.count() - 50.0);
    }

    keyring->resume();
    auto token = harness.call("get_desktop_session_token");
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); !token.ok && Clock::now() < deadline;)
        token = harness.call("get_desktop_session_token");
    EXPECT_TRUE(token.ok) << token.value;
    expect_load(harness, "sk-kept", "dark");
}

// Handed over while saves and loads go on: each call that finds the name
// without an owner waits for the new keyring, and every save and load
// succeeds with one save's values.
TEST_F(SecretServiceKeyring, SavesAndLoadsAcrossKeyringHandoversAllSucceed) {
    Keychain& keychain = secret_service_keychain();
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::vector<std::string> failures;
    std::thread worker([&] {
        ProviderSettings settings = empty_provider_settings();
        for (int round = 1; !done; ++round) {
            settings.openai_api_key = "sk-" + std::to_string(round);
            settings.cartesia_api_key = "ca-" + std::to_string(round);
            if (auto saved = save_provider_settings(keychain, settings); !saved.ok())
                failures.push_back("save " + std::to_string(round) + ": " + saved.error());
            auto loaded = load_provider_settings(keychain);
            if (!loaded.ok()) failures.push_back("load " + std::to_string(round) + ": " + loaded.error());
            else if (loaded.value().openai_api_key.substr(3) != loaded.value().cartesia_api_key.substr(3))
                failures.push_back("load " + std::to_string(round) + " mixed two saves");
            ++rounds;
        }
    });
    for (int handover = 0; handover < 5; ++handover) {
        keyring->replace();
        // Some calls reach each new keyring before the next handover.
        const int seen = rounds;
        for (const auto deadline = Clock::now() + std::chrono::seconds(60); rounds < seen + 3 && Clock::now() < deadline;)
            std::this_thread::yield();
    }
    done = true;
    worker.join();
    // Three rounds at least after each of the five handovers.
    EXPECT_GE(rounds, 15);
    std::string all;
    for (const auto& failure : failures) all += failure + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << rounds << " rounds failed:\n" << all;
}

// Another tool's copy of an item, beside the app's own: the same two
// attributes, no schema, its value sent in the clear.
void store_as_another_tool(const std::string& account, const std::string& value) {
    GVariant* opened = call_service("OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_NE(opened, nullptr);
    GVariant* ignored = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &ignored, &session);
    g_variant_unref(ignored);
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", "io.orvane.desktop");
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(("copy of " + account).c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1),
                                     "text/plain");
    GError* error = nullptr;
    GVariant* created = g_dbus_connection_call_sync(
        session_bus(), service_name, "/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection",
        "CreateItem", g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), secret, FALSE), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (created) g_variant_unref(created);
    g_variant_unref(opened);
}

std::size_t items_of(const std::string& account) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", "io.orvane.desktop");
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariant* found = call_service("SearchItems", g_variant_new("(@a{ss})", g_variant_builder_end(&attributes)));
    if (!found) return 0;
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    GVariant* locked = g_variant_get_child_value(found, 1);
    const std::size_t count = g_variant_n_children(unlocked) + g_variant_n_children(locked);
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(found);
    return count;
}

// Two copies of a field's item (left by another tool or an older version):
// a load reads the one written last, whichever the keyring lists first, and
// a save leaves one item per field.
TEST_F(SecretServiceKeyring, AFieldStoredTwiceReadsTheNewerCopyAndASaveLeavesOne) {
    Keychain& keychain = secret_service_keychain();
    const std::pair<const char*, bool> cases[] = {
        {"deepgramApiKey", true}, {"openaiApiKey", false}, {"cartesiaApiKey", true},
        {"elevenlabsApiKey", false}, {"hermesSecret", true}, {"replySecret", false},
    };
    for (const auto& [account, app_copy_first] : cases) {
        SCOPED_TRACE(account);
        const std::string name = account;
        if (app_copy_first) ASSERT_TRUE(keychain.write(name, "older").ok());
        else store_as_another_tool(name, "older");
        store_as_another_tool(name, "newer");
        ASSERT_EQ(items_of(name), 2u);
        EXPECT_EQ(keychain.read(name).value(), "newer");
    }
    for (const auto& [account, app_copy_first] : cases) {
        SCOPED_TRACE(account);
        const std::string name = account;
        ASSERT_TRUE(keychain.write(name, "saved").ok());
        EXPECT_EQ(items_of(name), 1u);
        EXPECT_EQ(keychain.read(name).value(), "saved");
    }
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
