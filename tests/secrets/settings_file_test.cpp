#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "secrets/settings_file.hpp"
#include "tests/secrets/support.hpp"

namespace orvane::secrets {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeychain;

mode_t permissions_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

ProviderSettings with_secrets() {
    ProviderSettings s;
    s.deepgram_api_key = "dg-key";
    s.openai_api_key = "oa-key";
    s.cartesia_api_key = "ca-key";
    s.elevenlabs_api_key = "el-key";
    s.hermes_secret = "turn-secret";
    s.reply_secret = "reply-secret";
    s.cartesia_voice_id = "voice";
    s.theme_mode = "dark";
    s.vad_start_level = 2;
    return s;
}

ProviderSettings blanked(ProviderSettings s) {
    for (const auto& field : provider_secret_fields) (s.*field.member).clear();
    return s;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a finished save leaves in the config folder: the file and the lock
// that saves of several processes take turns on.
const std::vector<std::string> settled_folder = {".dev-secrets.json.lock", "dev-secrets.json"};

class SettingsFile : public testing::TemporaryHome {
protected:
    FakeKeychain keychain;
};

TEST_F(SettingsFile, NothingStoredLoadsTheEmptyRecord) {
    auto loaded = load_provider_settings(keychain);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), empty_provider_settings());
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsFile, SaveKeepsSecretsInTheKeychainAndTheRestInAPrivateFile) {
    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());

    EXPECT_EQ(read_file(settings_file()), write_provider_settings_pretty(blanked(with_secrets())));
    EXPECT_EQ(keychain.items, (std::map<std::string, std::string, std::less<>>{{"deepgramApiKey", "dg-key"},
                                                                               {"openaiApiKey", "oa-key"},
                                                                               {"cartesiaApiKey", "ca-key"},
                                                                               {"elevenlabsApiKey", "el-key"},
                                                                               {"hermesSecret", "turn-secret"},
                                                                               {"replySecret", "reply-secret"}}));
    EXPECT_EQ(permissions_of(home / ".config"), 0700u);
    EXPECT_EQ(permissions_of(home / ".config" / "orvane"), 0700u);
    EXPECT_EQ(permissions_of(settings_file()), 0600u);
    // No temporary and no journal is left beside the file.
    EXPECT_EQ(names_in(settings_file().parent_path()), settled_folder);

    auto loaded = load_provider_settings(keychain);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), with_secrets());

    // The file gone, the keychain still answers for the secrets.
    fs::remove(settings_file());
    loaded = load_provider_settings(keychain);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    auto expected = empty_provider_settings();
    expected.deepgram_api_key = "dg-key";
    expected.openai_api_key = "oa-key";
    expected.cartesia_api_key = "ca-key";
    expected.elevenlabs_api_key = "el-key";
    expected.hermes_secret = "turn-secret";
    expected.reply_secret = "reply-secret";
    EXPECT_EQ(loaded.value(), expected);
}

TEST_F(SettingsFile, AnEmptySecretRemovesItsItem) {
    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    auto next = with_secrets();
    next.elevenlabs_api_key.clear();
    ASSERT_TRUE(save_provider_settings(keychain, next).ok());
    EXPECT_FALSE(keychain.items.contains("elevenlabsApiKey"));
    auto loaded = load_provider_settings(keychain);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->elevenlabs_api_key, "");
}

TEST_F(SettingsFile, AnInlineSecretIsReadAndMovesToTheKeychainAtTheNextSave) {
    auto old = blanked(with_secrets());
    old.openai_api_key = "inline-key";
    write_file(settings_file(), write_provider_settings_pretty(old));
    keychain.items["openaiApiKey"] = "keychain-key";  // the file's own value wins
    keychain.items["deepgramApiKey"] = "dg-key";

    auto loaded = load_provider_settings(keychain);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->openai_api_key, "inline-key");
    EXPECT_EQ(loaded->deepgram_api_key, "dg-key");

    ASSERT_TRUE(save_provider_settings(keychain, loaded.value()).ok());
    EXPECT_EQ(keychain.items["openaiApiKey"], "inline-key");
    auto file = read_provider_settings_text(read_file(settings_file()));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->openai_api_key, "");
}

// A save reads the six stored values first, keeps them under its own item,
// then writes the six new ones: a failure on any call puts back what it
// found, so the keychain and the file both hold the previous save.
TEST_F(SettingsFile, AKeychainFailureOnAnyCallPutsBackWhatTheSaveFound) {
    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    const std::string before = read_file(settings_file());
    auto next = with_secrets();
    next.theme_mode = "light";
    for (const auto& field : provider_secret_fields) next.*field.member += "-new";
    const std::size_t fields = provider_secret_fields.size();

    for (std::size_t n = 1; n <= 2 * fields + 1; ++n) {
        SCOPED_TRACE(n);
        FakeKeychain failing;
        failing.items = keychain.items;
        failing.fail_on_call = static_cast<int>(n);
        const std::string refused = n <= fields       ? std::string(provider_secret_fields[n - 1].key)
                                    : n == fields + 1 ? std::string("secretsBeforeSave")
                                                      : std::string(provider_secret_fields[n - fields - 2].key);
        auto saved = save_provider_settings(failing, next);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), "failed to store provider secrets in Secret Service: fake keychain refused " + refused);
        EXPECT_EQ(read_file(settings_file()), before);
        EXPECT_EQ(failing.items, keychain.items);
        EXPECT_EQ(names_in(settings_file().parent_path()), settled_folder);
    }
}

// A keychain that answers until a given call and fails every call from it
// on, as a keyring daemon that went away does.
class VanishingKeychain final : public Keychain {
public:
    std::map<std::string, std::string, std::less<>> items;
    int gone_from_call = 0;  // 0: never
    int calls = 0;

    Result<std::optional<std::string>> read(std::string_view account) override {
        ORVANE_TRY_STATUS(answer());
        auto it = items.find(account);
        if (it == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    Status write(std::string_view account, std::string_view value) override {
        ORVANE_TRY_STATUS(answer());
        items[std::string(account)] = std::string(value);
        return success();
    }
    Status remove(std::string_view account) override {
        ORVANE_TRY_STATUS(answer());
        if (auto it = items.find(account); it != items.end()) items.erase(it);
        return success();
    }

private:
    Status answer() {
        ++calls;
        if (gone_from_call != 0 && calls >= gone_from_call) return fail("no Secret Service is running");
        return success();
    }
};

// When the put-back fails too (the keyring is gone), the save says so, and
// the next load, once the keyring answers again, finishes the put-back:
// every field comes from the previous save, never half of each.
TEST_F(SettingsFile, APutBackThatFailsIsFinishedByTheNextLoad) {
    VanishingKeychain store;
    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    store.items = keychain.items;
    auto next = with_secrets();
    next.theme_mode = "light";
    for (const auto& field : provider_secret_fields) next.*field.member += "-new";

    // Six reads and the found values' item answer; the keyring goes away
    // after three of the six writes.
    store.gone_from_call = 6 + 1 + 3 + 1;
    auto saved = save_provider_settings(store, next);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(),
              "failed to store provider secrets in Secret Service: no Secret Service is running; the provider "
              "secrets in Secret Service could not be put back: no Secret Service is running");

    // Still gone: the load says a save was interrupted, never mixes.
    auto loaded = load_provider_settings(store);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(),
              "failed to read provider secrets from Secret Service: a save was interrupted and its secrets could "
              "not be put back: no Secret Service is running");

    store.gone_from_call = 0;
    loaded = load_provider_settings(store);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), with_secrets());
    EXPECT_EQ(store.items, keychain.items);
    EXPECT_EQ(names_in(settings_file().parent_path()), settled_folder);
}

// A keychain in memory that, at one chosen call, records the whole stored
// state as a process killed at that moment would leave it: its items, and
// the config folder's files as hard links (the same files, inodes and all).
class KillPointKeychain final : public Keychain {
public:
    std::map<std::string, std::string, std::less<>> items;
    int kill_at_call = 0;
    fs::path folder;
    fs::path snapshot;
    std::map<std::string, std::string, std::less<>> items_at_kill;
    int calls = 0;

    Result<std::optional<std::string>> read(std::string_view account) override {
        at_call();
        auto it = items.find(account);
        if (it == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    Status write(std::string_view account, std::string_view value) override {
        at_call();
        items[std::string(account)] = std::string(value);
        return success();
    }
    Status remove(std::string_view account) override {
        at_call();
        if (auto it = items.find(account); it != items.end()) items.erase(it);
        return success();
    }

private:
    void at_call() {
        if (++calls != kill_at_call) return;
        items_at_kill = items;
        fs::create_directories(snapshot);
        for (const auto& entry : fs::directory_iterator(folder))
            fs::create_hard_link(entry.path(), snapshot / entry.path().filename());
    }
};

// The state a save leaves when its process is killed at any keychain call
// (or between its commit and the removal of its journal): the next load
// gives every field, secret or not, from one save.
TEST_F(SettingsFile, ASaveKilledAtAnyPointLoadsAsOneSave) {
    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    const auto previous = keychain.items;
    const fs::path folder = settings_file().parent_path();
    auto next = with_secrets();
    next.theme_mode = "light";
    next.cartesia_voice_id = "voice-new";
    for (const auto& field : provider_secret_fields) next.*field.member += "-new";
    next.elevenlabs_api_key.clear();  // one item removed by the save

    struct KillPoint {
        int call;
        // Killed after the copy of the found values was removed, before the journal was.
        bool copy_removed = false;
    };
    // Six reads, the copy of the found values, six writes, the copy's removal.
    std::vector<KillPoint> points;
    for (int call = 1; call <= 14; ++call) points.push_back({call});
    points.push_back({14, true});
    for (const auto& point : points) {
        SCOPED_TRACE(::testing::Message() << "call " << point.call << (point.copy_removed ? ", copy removed" : ""));
        fs::remove_all(folder);
        ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
        KillPointKeychain killed;
        killed.items = previous;
        killed.folder = folder;
        killed.snapshot = home / "snapshot";
        killed.kill_at_call = point.call;
        ASSERT_TRUE(save_provider_settings(killed, next).ok());
        ASSERT_FALSE(killed.items_at_kill.empty());
        if (point.copy_removed) killed.items_at_kill.erase("secretsBeforeSave");

        // The killed process's state, and a fresh process's load.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(killed.snapshot))
            fs::create_hard_link(entry.path(), folder / entry.path().filename());
        fs::remove_all(killed.snapshot);
        FakeKeychain fresh;
        fresh.items = killed.items_at_kill;
        auto loaded = load_provider_settings(fresh);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        // Before its commit (the last write's call) the save is undone; after it, it stands.
        EXPECT_EQ(loaded.value(), point.call <= 13 ? with_secrets() : next)
            << write_provider_settings_compact(loaded.value());
        // Settled: no journal, no copy of the found values. (A staged file
        // left by a save killed during its reads waits for the next save's sweep.)
        EXPECT_FALSE(fs::exists(folder / ".dev-secrets.json.journal"));
        EXPECT_FALSE(fresh.items.contains("secretsBeforeSave"));
        // A second load agrees with the first.
        auto again = load_provider_settings(fresh);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again.value(), loaded.value());
    }
}

// A save killed during its keychain writes leaves its journal and its copy
// of the found values; another writer that knows nothing of them (an older
// version, another tool) then saves. The next load keeps that later save
// whole, however the writer went about it: the interrupted save's values
// are put back only while nothing but that save has been there.
TEST_F(SettingsFile, AnInterruptedSaveNeverUndoesAnotherWritersLaterSave) {
    const fs::path folder = settings_file().parent_path();
    auto next = with_secrets();
    next.theme_mode = "light";
    for (const auto& field : provider_secret_fields) next.*field.member += "-next";
    auto later = with_secrets();
    later.theme_mode = "later";
    later.cartesia_voice_id = "voice-later";
    for (const auto& field : provider_secret_fields) later.*field.member += "-later";
    const std::string later_text = write_provider_settings_pretty(blanked(later));

    auto write_items = [&](FakeKeychain& store) {
        for (const auto& field : provider_secret_fields) store.items[std::string(field.key)] = later.*field.member;
    };
    struct Writer {
        const char* name;
        std::function<void(FakeKeychain&)> save;
        ProviderSettings expected;
    };
    const std::vector<Writer> writers = {
        {"a new file renamed into place, then every item",
         [&](FakeKeychain& store) {
             write_file(folder / "written-elsewhere", later_text);
             fs::rename(folder / "written-elsewhere", settings_file());
             write_items(store);
         },
         later},
        {"the file rewritten in place (the same inode), then every item",
         [&](FakeKeychain& store) {
             std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << later_text;
             write_items(store);
         },
         later},
        {"the items only, the file left as it was",
         [&](FakeKeychain& store) { write_items(store); },
         [&] {
             auto kept = with_secrets();
             for (const auto& field : provider_secret_fields) kept.*field.member = later.*field.member;
             return kept;
         }()},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        fs::remove_all(folder);
        FakeKeychain before;
        ASSERT_TRUE(save_provider_settings(before, with_secrets()).ok());
        // Killed after the copy of the found values and two of its writes.
        KillPointKeychain killed;
        killed.items = before.items;
        killed.folder = folder;
        killed.snapshot = home / "snapshot";
        killed.kill_at_call = 10;
        ASSERT_TRUE(save_provider_settings(killed, next).ok());
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(killed.snapshot))
            fs::create_hard_link(entry.path(), folder / entry.path().filename());
        fs::remove_all(killed.snapshot);
        ASSERT_TRUE(fs::exists(folder / ".dev-secrets.json.journal"));
        FakeKeychain store;
        store.items = killed.items_at_kill;
        ASSERT_TRUE(store.items.contains("secretsBeforeSave"));

        writer.save(store);
        auto loaded = load_provider_settings(store);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded.value(), writer.expected) << write_provider_settings_compact(loaded.value());
        EXPECT_FALSE(fs::exists(folder / ".dev-secrets.json.journal"));
        EXPECT_FALSE(store.items.contains("secretsBeforeSave"));
    }
}

TEST_F(SettingsFile, AKeychainReadFailureFailsTheLoad) {
    keychain.fail_on_call = 2;
    auto loaded = load_provider_settings(keychain);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(),
              "failed to read provider secrets from Secret Service: fake keychain refused openaiApiKey");
}

TEST_F(SettingsFile, FileFaultsAreReportedWithTheirStep) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string load_error;
    };
    const Case cases[] = {
        {"zero bytes", [&] { write_file(settings_file(), ""); },
         "failed to parse provider settings: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal at line 1 column 0"},
        {"a directory in its place", [&] { fs::create_directories(settings_file()); },
         "failed to read provider settings: not a regular file"},
        // Opening a FIFO for reading would wait for a writer, on the main thread.
        {"a FIFO in its place",
         [&] {
             fs::create_directories(settings_file().parent_path());
             ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
         },
         "failed to read provider settings: not a regular file"},
        // Sparse: 300 MB long, nothing written.
        {"300 MB",
         [&] {
             write_file(settings_file(), "{");
             fs::resize_file(settings_file(), 300'000'000);
         },
         "failed to read provider settings: the file is larger than 4 MiB"},
        {"a pasted key in a number field",
         [&] {
             write_file(settings_file(),
                        R"({"deepgramApiKey":"","openaiApiKey":"","cartesiaApiKey":"","cartesiaVoiceId":"",)"
                        R"("elevenlabsApiKey":"","elevenlabsVoiceId":"","hermesSecret":"","replySecret":"",)"
                        R"("vadStartLevel":"sk-proj-0123456789abcdef"})");
         },
         "failed to parse provider settings: invalid type for field `vadStartLevel`: expected a number or null, found "
         "a string at line 1 column 202"},
        {"not UTF-8", [&] { write_file(settings_file(), "{\"deepgramApiKey\":\"\xff\"}"); },
         "failed to read provider settings: stream did not contain valid UTF-8"},
        {"a refused record", [&] { write_file(settings_file(), "{}"); },
         "failed to parse provider settings: missing field `deepgramApiKey` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".config");
        c.arrange();
        auto loading = std::async(std::launch::async, [&] { return load_provider_settings(keychain); });
        if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Let a reader stuck on the FIFO go before failing.
            const int writer = ::open(settings_file().c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            FAIL() << "the load did not come back";
        }
        auto loaded = loading.get();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), c.load_error);
        EXPECT_EQ(loaded.error().find("sk-proj"), std::string::npos);
    }
}

// The file is written beside its place before the keychain changes, and
// takes the place only after it: a save that cannot finish leaves the
// keychain as it found it, so the next load never mixes old and new.
TEST_F(SettingsFile, ASaveWhoseFileCannotBeWrittenLeavesTheKeychainAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        // Refused before the keychain is asked anything.
        {"a full disk",
         [&] {
             rlimit limit{};
             ::getrlimit(RLIMIT_FSIZE, &limit);
             limit.rlim_cur = 64;
             ::setrlimit(RLIMIT_FSIZE, &limit);
         },
         "failed to write provider settings: File too large (os error 27)"},
        // Refused only when the written file takes its place.
        {"a directory in the file's place", [&] { fs::create_directories(settings_file()); },
         "failed to write provider settings: Is a directory (os error 21)"},
    };
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit unlimited{};
    ::getrlimit(RLIMIT_FSIZE, &unlimited);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".config");
        keychain.items = {{"openaiApiKey", "oa-old"}, {"hermesSecret", "turn-old"}};
        const auto items_before = keychain.items;
        fs::create_directories(settings_file().parent_path());
        c.arrange();
        auto saved = save_provider_settings(keychain, with_secrets());
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(keychain.items, items_before);
        // No temporary or journal is left beside the file's place.
        const auto names = names_in(settings_file().parent_path());
        EXPECT_TRUE(names == std::vector<std::string>{".dev-secrets.json.lock"} || names == settled_folder)
            << names.size();
    }
    std::signal(SIGXFSZ, handler);
}

TEST_F(SettingsFile, ASecretsPutBackThatFailsIsNamedWithTheWriteFailure) {
    fs::create_directories(settings_file());
    keychain.items = {{"openaiApiKey", "oa-old"}};
    // Six reads, the copy of the found values and six writes (calls 1 to 13)
    // succeed; the first put-back write fails.
    keychain.fail_on_call = 14;
    auto saved = save_provider_settings(keychain, with_secrets());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(),
              "failed to write provider settings: Is a directory (os error 21); the provider secrets in Secret "
              "Service could not be put back: fake keychain refused deepgramApiKey");
}

// A save killed between writing its temporary and renaming it leaves the
// temporary behind; the next save clears those, and nothing else.
TEST_F(SettingsFile, ASaveClearsTheTemporariesOfEarlierKilledSaves) {
    const fs::path folder = settings_file().parent_path();
    const std::vector<fs::path> stale = {folder / ".dev-secrets.json.Ab3xY9", folder / ".dev-secrets.json.000000"};
    const std::vector<fs::path> kept = {
        folder / ".dev-secrets.json.Ab3xY",     // not six characters
        folder / ".dev-secrets.json.Ab3xY9Z",   // nor seven
        folder / ".dev-secrets.json.Ab-xY9",    // not mkstemp's letters
        folder / ".other.json.Ab3xY9",          // another file's
        folder / "dev-secrets.json.Ab3xY9",     // no leading dot
        folder / "sub" / ".dev-secrets.json.Ab3xY9",  // another folder
        home / ".dev-secrets.json.Ab3xY9",
    };
    for (const auto& path : stale) write_file(path, "{half a settings file");
    for (const auto& path : kept) write_file(path, "someone else's");
    fs::create_directories(folder / ".dev-secrets.json.DirXY9");  // a directory is never removed

    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_directory(folder / ".dev-secrets.json.DirXY9"));
    EXPECT_EQ(read_file(settings_file()), write_provider_settings_pretty(blanked(with_secrets())));
}

// A settings file kept in the user's own folder and linked into place stays
// a link; the file it finally names is replaced in one step (a new inode,
// never a rewrite in place) and is private, whatever mode it had.
TEST_F(SettingsFile, ALinkedSettingsFileStaysALinkAndItsTargetIsReplaced) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link (from HOME) -> what it holds
        std::string target;  // from HOME
        bool target_exists;
    };
    // clang-format off
    const Case cases[] = {
        {"relative link", {{".config/orvane/dev-secrets.json", "../../dotfiles/orvane.json"}}, "dotfiles/orvane.json", true},
        {"chain of links",
         {{".config/orvane/dev-secrets.json", "HOME/dotfiles/link.json"}, {"dotfiles/link.json", "real/orvane.json"}},
         "dotfiles/real/orvane.json", true},
        {"link to a file not made yet", {{".config/orvane/dev-secrets.json", "../../dotfiles/orvane.json"}},
         "dotfiles/orvane.json", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".config");
        fs::remove_all(home / "dotfiles");
        const fs::path target = home / c.target;
        fs::create_directories(target.parent_path());
        if (c.target_exists) {
            write_file(target, "{}");
            fs::permissions(target, fs::perms(0644));
        }
        for (const auto& [link, holds] : c.links) {
            fs::create_directories((home / link).parent_path());
            std::string text = holds;
            if (text.rfind("HOME/", 0) == 0) text = (home / text.substr(5)).string();
            fs::create_symlink(text, home / link);
        }
        struct stat before {};
        ::stat(target.c_str(), &before);

        ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());

        for (const auto& [link, holds] : c.links) EXPECT_TRUE(fs::is_symlink(home / link)) << link;
        EXPECT_EQ(read_file(target), write_provider_settings_pretty(blanked(with_secrets())));
        EXPECT_EQ(permissions_of(target), 0600u);
        struct stat after {};
        ::stat(target.c_str(), &after);
        if (c.target_exists) {
            EXPECT_NE(after.st_ino, before.st_ino) << "the target was rewritten in place";
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1)
            << "a temporary was left beside the target";
        auto loaded = load_provider_settings(keychain);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded.value(), with_secrets());
    }
}

// A process holding the settings lock (another app or harness stuck in its
// save) holds a load and a save of this one for 10 s at most, and the
// failure names the lock; once it lets go, both go on.
TEST_F(SettingsFile, AStuckHolderOfTheSettingsLockFailsLoadAndSaveWithinTheirBound) {
    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    const fs::path lock_file = settings_file().parent_path() / ".dev-secrets.json.lock";
    // Its own open file: flock then conflicts as another process's would.
    const int holder = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const std::string held = "another process held the settings lock " + lock_file.string() + " for more than 10 s";

    auto next = with_secrets();
    next.openai_api_key = "changed";
    auto saved = save_provider_settings(keychain, next);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "failed to write provider settings: " + held);
    auto loaded = load_provider_settings(keychain);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "failed to read provider settings: " + held);
    EXPECT_EQ(keychain.items["openaiApiKey"], "oa-key");
    // A holder in its keychain calls past the bound is waiting for the
    // keyring's unlock prompt (those calls answer within seconds otherwise).
    ASSERT_EQ(::pwrite(holder, "keychain", 8, 0), 8);
    loaded = load_provider_settings(keychain);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(),
              "failed to read provider settings: another process is waiting for the keyring's unlock prompt and held "
              "the settings lock " +
                  lock_file.string() + " for more than 10 s; unlock the keyring there, or dismiss its prompt");

    ::close(holder);
    ASSERT_TRUE(save_provider_settings(keychain, next).ok());
    loaded = load_provider_settings(keychain);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), next);
}

// A staged file whose writer still holds it (another process's save) is
// never swept; one whose writer is gone is.
TEST_F(SettingsFile, TheSweepSparesTemporariesStillBeingWritten) {
    const fs::path folder = settings_file().parent_path();
    write_file(folder / ".dev-secrets.json.Live01", "{being written");
    write_file(folder / ".dev-secrets.json.Gone01", "{abandoned");
    const int writer = ::open((folder / ".dev-secrets.json.Live01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    EXPECT_TRUE(fs::exists(folder / ".dev-secrets.json.Live01"));
    EXPECT_FALSE(fs::exists(folder / ".dev-secrets.json.Gone01"));
    ::close(writer);
}

// A config folder (or a folder above it) that is a link to a place that is
// gone: the failure names the link and where it points.
TEST_F(SettingsFile, ADanglingLinkOnTheWayToTheConfigFolderIsNamed) {
    struct Case {
        const char* name;
        fs::path link;
    };
    const Case cases[] = {
        {"the config folder", home / ".config" / "orvane"},
        {"the folder above it", home / ".config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".config");
        fs::create_directories(c.link.parent_path());
        const fs::path gone = home / "unmounted" / "orvane";
        fs::create_symlink(gone, c.link);
        auto saved = save_provider_settings(keychain, with_secrets());
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), "failed to create Hey Orvane config directory: " + c.link.string() +
                                     " is a link to " + gone.string() + ", which does not exist");
        EXPECT_EQ(keychain.calls, 0);
        EXPECT_FALSE(fs::exists(gone));
    }
}

TEST_F(SettingsFile, AConfigDirectoryThatCannotBeMadeFailsTheSaveFirst) {
    write_file(home / ".config", "a file, not a directory");
    auto saved = save_provider_settings(keychain, with_secrets());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "failed to create Hey Orvane config directory: Not a directory (os error 20)");
    EXPECT_EQ(keychain.calls, 0);
}

TEST_F(SettingsFile, HomeUnsetFailsBothAndEmptyHomeIsTheWorkingDirectory) {
    ::unsetenv("HOME");
    EXPECT_EQ(load_provider_settings(keychain).error(), "HOME is not set");
    EXPECT_EQ(save_provider_settings(keychain, with_secrets()).error(), "HOME is not set");
    EXPECT_EQ(keychain.calls, 0);

    ::setenv("HOME", "\xff", 1);
    EXPECT_EQ(load_provider_settings(keychain).error(), "HOME is not set");

    const auto cwd = fs::current_path();
    fs::current_path(home);
    ::setenv("HOME", "", 1);
    auto saved = save_provider_settings(keychain, with_secrets());
    auto loaded = load_provider_settings(keychain);
    fs::current_path(cwd);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(fs::is_regular_file(settings_file()));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), with_secrets());
}

TEST_F(SettingsFile, TheAgentsSecretsWinOnLoadAndSave) {
    write_file(subscriptions_file(),
               R"({"orvane":{"secret":"  agent-turn  ","deliver_extra":{"secret":"agent-reply","url":"u"}}})");
    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    EXPECT_EQ(keychain.items["hermesSecret"], "agent-turn");
    EXPECT_EQ(keychain.items["replySecret"], "agent-reply");

    keychain.items["hermesSecret"] = "stale";
    auto loaded = load_provider_settings(keychain);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->hermes_secret, "agent-turn");
    EXPECT_EQ(loaded->reply_secret, "agent-reply");
}

TEST_F(SettingsFile, AnUnreadableSubscriptionFileFailsLoadAndSaveAndWritesNothing) {
    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    const std::string before = read_file(settings_file());
    const auto items_before = keychain.items;
    write_file(subscriptions_file(), "{\"orvane\": ");

    const std::string expected =
        "failed to parse Hermes webhook subscriptions: syntax error while parsing value - unexpected end of input; "
        "expected '[', '{', or a literal at line 1 column 11";
    auto loaded = load_provider_settings(keychain);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), expected);

    auto next = with_secrets();
    next.openai_api_key = "changed";
    auto saved = save_provider_settings(keychain, next);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), expected);
    EXPECT_EQ(read_file(settings_file()), before);
    EXPECT_EQ(keychain.items, items_before);
}

}  // namespace
}  // namespace orvane::secrets
