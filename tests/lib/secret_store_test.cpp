/*
 * Sends the secret commands as a name plus JSON arguments to a core made by build_core, and
 * compares the exact answers. call() turns the GLib main loop until the answer comes or 60 seconds
 * have passed. The steps of the big table share one core and build on each other, so their order
 * is part of the test. The remaining tests poison the store, and check that a second core starts
 * without the secrets of the first.
 */
#include <gtest/gtest.h>

#include "app/core.hpp"
#include "secrets/secret_store.hpp"
#include "tests/lib/test_support.hpp"

namespace orvane {
namespace {

using testing::call;

// The secret store through the real start-up and dispatcher.
class SecretStoreCommands : public ::testing::Test {
protected:
    // Declared before core, which is built with it: members are destroyed in reverse order, so the
    // recorder outlives the core.
    testing::RecordingEvents events;
    // gtest makes a new fixture for each test, so the store poisoned in one test is not the one
    // another test uses.
    std::unique_ptr<app::Core> core = app::build_core(events, {.worker_threads = 1, .shortcuts_enabled = false});
    testing::Answer run(const std::string& command, const std::string& args) {
        return call(*core->dispatcher, command, args);
    }
};

TEST_F(SecretStoreCommands, SetGetAndClearFollowTheirRules) {
    // expected is the JSON value when ok is true and the error text when it is false.
    struct Step {
        const char* command;
        const char* args;
        bool ok;
        const char* expected;
    };
    const Step steps[] = {
        {"get_secret", R"({"request":{"account":"never"}})", true, "null"},
        {"clear_secret", R"({"request":{"account":"never"}})", true, R"({"account":"never","exists":false})"},
        {"set_secret", R"({"request":{"account":"k","value":"one"}})", true, R"({"account":"k","exists":true})"},
        {"set_secret", R"({"request":{"account":"k","value":"two"}})", true, R"({"account":"k","exists":true})"},
        {"get_secret", R"({"request":{"account":"k"}})", true, R"("two")"},
        {"set_secret", R"({"request":{"account":"   ","value":""}})", false, "secret account cannot be empty"},
        {"set_secret", R"({"request":{"account":"k","value":""}})", false, "secret value cannot be empty"},
        {"set_secret", R"({"request":{"account":"spaces","value":"   "}})", true,
         R"({"account":"spaces","exists":true})"},
        {"get_secret", R"({"request":{"account":"spaces"}})", true, R"("   ")"},
        {"set_secret", R"({"request":{"account":" k","value":"lead"}})", true, R"({"account":" k","exists":true})"},
        {"get_secret", R"({"request":{"account":"k"}})", true, R"("two")"},
        {"get_secret", R"({"request":{"account":" k"}})", true, R"("lead")"},
        {"clear_secret", R"({"request":{"account":"k"}})", true, R"({"account":"k","exists":false})"},
        {"get_secret", R"({"request":{"account":"k"}})", true, "null"},
        {"get_secret", R"({"request":{"account":"\u3000"}})", false, "secret account cannot be empty"},
        {"get_secret", R"({"request":{}})", false,
         "invalid args `request` for command `get_secret`: missing field `account`"},
        {"get_secret", R"({"request":{"account":5}})", false,
         "invalid args `request` for command `get_secret`: invalid type: integer `5`, expected a string"},
        {"get_secret", R"({"request":{"account":null}})", false,
         "invalid args `request` for command `get_secret`: invalid type: null, expected a string"},
        {"set_secret", R"({"request":["arr","val"]})", true, R"({"account":"arr","exists":true})"},
        {"set_secret", R"({"request":["arr"]})", false,
         "invalid args `request` for command `set_secret`: invalid length 1, expected struct SetSecretRequest with 2 "
         "elements"},
        {"set_secret", R"({"request":{"value":1}})", false,
         "invalid args `request` for command `set_secret`: invalid type: integer `1`, expected a string"},
        {"set_secret", R"({"request":{"value":"v"}})", false,
         "invalid args `request` for command `set_secret`: missing field `account`"},
        {"set_secret", R"({"request":{"account":2,"value":1}})", false,
         "invalid args `request` for command `set_secret`: invalid type: integer `2`, expected a string"},
        {"get_secret", R"({})", false, "command get_secret missing required key request"},
    };
    for (const auto& s : steps) {
        // Many steps use the same command, so the trace names the arguments too.
        SCOPED_TRACE(std::string(s.command) + " " + s.args);
        const auto answer = run(s.command, s.args);
        EXPECT_EQ(answer.ok, s.ok);
        EXPECT_EQ(answer.text, s.expected);
    }
}

TEST_F(SecretStoreCommands, APoisonedStoreRefusesEveryCommand) {
    // Poisons the very store that the dispatcher's commands use, reached through the app's states.
    core->app->states().get<secrets::SecretStoreState>().store.poison_for_test();
    for (const char* command : {"get_secret", "clear_secret"}) {
        const auto answer = run(command, R"({"request":{"account":"k"}})");
        EXPECT_EQ(answer.text, "secret store lock poisoned");
    }
    // Asked outside the loop because set_secret also needs a value; without one it would be
    // refused for its arguments instead.
    EXPECT_EQ(run("set_secret", R"({"request":{"account":"k","value":"v"}})").text, "secret store lock poisoned");
}

TEST(SecretStoreStart, AFreshStartHasNoSecrets) {
    testing::RecordingEvents events;
    // The first round stores k, and its core is destroyed at the end of the loop body. The second
    // round asks a new core for the same account, and null shows that nothing was carried over.
    for (int run = 0; run < 2; ++run) {
        auto core = app::build_core(events, {.worker_threads = 1, .shortcuts_enabled = false});
        if (run == 0) call(*core->dispatcher, "set_secret", R"({"request":{"account":"k","value":"v"}})");
        if (run == 1) EXPECT_EQ(call(*core->dispatcher, "get_secret", R"({"request":{"account":"k"}})").text, "null");
    }
}

}  // namespace
}  // namespace orvane
