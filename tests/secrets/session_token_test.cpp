/*
 * Drives the session token commands through a real dispatcher against an in-memory keychain,
 * checking both the JSON text each command answers and what the keychain then holds. The fixture
 * binds the commands to its keychain member, so a test can inspect stored items, count calls or
 * make a chosen call fail. Each test gets a fresh fixture and so starts with no token stored.
 */
#include <gtest/gtest.h>

#include "lib/runtime.hpp"
#include "secrets/session_token.hpp"
#include "tests/lib/test_support.hpp"
#include "tests/secrets/support.hpp"

namespace orvane::secrets {
namespace {

class SessionTokenCommands : public ::testing::Test {
protected:
    SessionTokenCommands() {
        CommandRegistry registry;
        register_session_token_commands(registry, keychain);
        // Registration has to come first, because the registry is moved into the dispatcher here.
        dispatcher = std::make_unique<Dispatcher>(std::move(registry), app);
    }
    orvane::testing::Answer call(const std::string& command, const std::string& args = "{}") {
        return orvane::testing::call(*dispatcher, command, args);
    }

    testing::FakeKeychain keychain;
    orvane::testing::RecordingEvents events;
    GlibMainThread main_thread;
    boost::asio::io_context io;
    AppHandle app{events, main_thread, io};
    // Declared last so that it is destroyed first, while the app handle and keychain are still
    // alive.
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(SessionTokenCommands, StoreReadAndRemoveTheTokenInItsOwnItem) {
    EXPECT_EQ(call("get_desktop_session_token").text, "null");
    EXPECT_EQ(call("set_desktop_session_token", R"({"token":"desk-token-1"})").text, "null");
    // The item holds the bare token; the quotes in the next answer come from JSON encoding.
    EXPECT_EQ(keychain.items.at("desktopSessionToken"), "desk-token-1");
    EXPECT_EQ(call("get_desktop_session_token").text, R"("desk-token-1")");
    EXPECT_EQ(call("set_desktop_session_token", R"({"token":"desk-token-2"})").text, "null");
    EXPECT_EQ(call("get_desktop_session_token").text, R"("desk-token-2")");
    EXPECT_EQ(call("clear_desktop_session_token").text, "null");
    EXPECT_TRUE(keychain.items.empty());
    EXPECT_EQ(call("get_desktop_session_token").text, "null");
    EXPECT_EQ(call("clear_desktop_session_token").text, "null");  // nothing to remove is no error
}

TEST_F(SessionTokenCommands, RefuseBlankTokensAndWordTheKeychainsFailures) {
    // The raw strings carry JSON escapes, so the command sees a real tab, newline and no-break
    // space: blank covers more than ASCII spaces.
    for (const char* blank : {R"("")", R"("   ")", R"("\t\n")", R"("\u00a0")"}) {
        const auto answer = call("set_desktop_session_token", std::string(R"({"token":)") + blank + "}");
        EXPECT_FALSE(answer.ok) << blank;
        EXPECT_EQ(answer.text, "desktop session token cannot be empty") << blank;
    }
    // Blank tokens are refused before the keychain is reached.
    EXPECT_EQ(keychain.calls, 0);
    EXPECT_EQ(call("set_desktop_session_token").text, "command set_desktop_session_token missing required key token");
    EXPECT_EQ(
        call("set_desktop_session_token", R"({"token":5})").text,
        "invalid args `token` for command `set_desktop_session_token`: invalid type: integer `5`, expected a string");

    const std::pair<const char*, const char*> failures[] = {
        {"set_desktop_session_token",
         "failed to store desktop session token in Secret Service: fake keychain refused desktopSessionToken"},
        {"get_desktop_session_token",
         "failed to read desktop session token from Secret Service: fake keychain refused desktopSessionToken"},
        {"clear_desktop_session_token",
         "failed to remove desktop session token from Secret Service: fake keychain refused desktopSessionToken"},
    };
    for (auto [command, message] : failures) {
        // Calls are counted across the whole test, so the refusal is set relative to the count:
        // after 0 calls, call 1 fails.
        keychain.fail_on_call = keychain.calls + 1;
        const auto answer = call(command, R"({"token":"t"})");
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.text, message);
    }
}

}  // namespace
}  // namespace orvane::secrets
