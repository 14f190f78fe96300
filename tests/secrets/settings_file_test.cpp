#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include <fcntl.h>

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
    // Only the settings file is left in the directory: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_file().parent_path()), fs::directory_iterator{}), 1);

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

// A save reads the six stored values first (what it puts back if the file
// cannot take its place), then writes the six new ones.
TEST_F(SettingsFile, AKeychainFailureOnAnyCallLeavesTheFileUntouched) {
    ASSERT_TRUE(save_provider_settings(keychain, with_secrets()).ok());
    const std::string before = read_file(settings_file());
    auto next = with_secrets();
    next.theme_mode = "light";
    for (const auto& field : provider_secret_fields) next.*field.member += "-new";

    for (std::size_t n = 1; n <= 2 * provider_secret_fields.size(); ++n) {
        SCOPED_TRACE(n);
        FakeKeychain failing;
        failing.items = keychain.items;
        failing.fail_on_call = static_cast<int>(n);
        const bool reading = n <= provider_secret_fields.size();
        const std::size_t failing_field = (n - 1) % provider_secret_fields.size();
        auto saved = save_provider_settings(failing, next);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), "failed to store provider secrets in Secret Service: fake keychain refused " +
                                     std::string(provider_secret_fields[failing_field].key));
        EXPECT_EQ(read_file(settings_file()), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(settings_file().parent_path()), fs::directory_iterator{}), 1);
        // A failed read changes nothing; the items written before a failed
        // write stay written.
        for (std::size_t i = 0; i < provider_secret_fields.size(); ++i) {
            const auto& field = provider_secret_fields[i];
            const bool written = !reading && i < failing_field;
            EXPECT_EQ(failing.items[std::string(field.key)], written ? next.*field.member : keychain.items[std::string(field.key)])
                << field.key;
        }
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
        // No temporary is left beside the file's place.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(settings_file().parent_path()))
            names.push_back(entry.path().filename().string());
        EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"dev-secrets.json"}) << names.size();
    }
    std::signal(SIGXFSZ, handler);
}

TEST_F(SettingsFile, ASecretsPutBackThatFailsIsNamedWithTheWriteFailure) {
    fs::create_directories(settings_file());
    keychain.items = {{"openaiApiKey", "oa-old"}};
    // Six reads and six writes succeed; the first put-back write fails.
    keychain.fail_on_call = 13;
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
        if (c.target_exists) EXPECT_NE(after.st_ino, before.st_ino) << "the target was rewritten in place";
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1)
            << "a temporary was left beside the target";
        auto loaded = load_provider_settings(keychain);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded.value(), with_secrets());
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
