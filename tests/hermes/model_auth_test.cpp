/*
 * Tests model sign-in at three levels: reading the tool's status report as plain text, running
 * single actions against the tool in an AgentWorld, and sending the same actions through the
 * dispatcher. The middle level checks exact arguments and error texts. The last one checks what
 * happens while a sign-in is held open: reads must still be answered, and runs that write must
 * wait. A sign-in is released by setting the "browser-done" state, which is how the tests control
 * the timing.
 */
#include <algorithm>
#include <optional>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/core.hpp"
#include "hermes/model_auth.hpp"
#include "tests/hermes/agent_rig.hpp"
#include "tests/hermes/dispatcher_fixture.hpp"

namespace orvane::hermes::client {
namespace {

namespace fs = std::filesystem;
using testing::AgentWorld;

TEST(ModelAuthReport, ReadsTheStatusReport) {
    // configured and needs_auth are not opposites: a report that lacks a model or a provider can
    // leave both false.
    struct Case {
        const char* name;
        std::string report;
        bool configured;
        bool needs_auth;
        std::string message;
        std::optional<std::string> model;
        std::optional<std::string> provider;
    };
    const Case cases[] = {
        {"ready, provider line in other letter case with a check mark",
         "Hermes\nModel:  claude-sonnet \r\nProvider: Anthropic\n  ANTHROPIC  \u2713 logged in\n", true, false,
         "Anthropic is ready with claude-sonnet.", "claude-sonnet", "Anthropic"},
        {"provider line with a ballot x", "Model: m\nProvider: openai\nopenai \u2717 token missing\n", false, true,
         "openai needs setup token missing", "m", "openai"},
        {"provider line saying Expired", "Model: m\nProvider: openai\nOpenAI: Expired 2 days ago\n", false, true,
         "OpenAI: Expired 2 days ago", "m", "openai"},
        {"non-ASCII provider matched by Unicode lowering", "Model: m\nProvider: Ölmodell\nÖLMODELL \u2713\n", true,
         false, "Ölmodell is ready with m.", "m", "Ölmodell"},
        {"provider line without problems but no model", "Provider: openai\nopenai configured\n", false, false,
         "openai configured", std::nullopt, "openai"},
        {"no provider line, an Error: line", "Model: m\nProvider: acme\nsomething\nError: token revoked\n", false, true,
         "Error: token revoked", "m", "acme"},
        {"the error word in small letters does not count", "Model: m\nProvider: acme\nerror: x\nNot logged in\n", true,
         false, "acme is ready with m.", "m", "acme"},
        {"a refresh token line", "Model: m\nProvider: acme\nthe refresh token \u2717 failed\n", false, true,
         "the refresh token needs setup failed", "m", "acme"},
        {"\"Error:\" alone counts", "Model: m\nProvider: acme\n  Error:\n", false, true, "Error:", "m", "acme"},
        {"the Provider line itself can be the provider line", "Model: m\nProvider: p\n", true, false,
         "p is ready with m.", "m", "p"},
        {"neither field nor error", "Hermes 1.2\nall good\n", false, false, "Hermes model authentication needs setup.",
         std::nullopt, std::nullopt},
        {"the first Model line is empty", "Model:\nModel: later\nProvider: p\n", true, false, "p is ready with later.",
         "later", "p"},
        {"a field needs its colon right after the name", "Model : m\nModels: n\nProvider: acme\n", false, false,
         "Hermes model authentication needs setup.", std::nullopt, "acme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = model_auth_status_from_report(true, c.report, "");
        EXPECT_TRUE(status.available);
        EXPECT_EQ(status.configured, c.configured);
        EXPECT_EQ(status.needs_auth, c.needs_auth);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.model, c.model);
        EXPECT_EQ(status.provider, c.provider);
        // The detail keeps the report as it came, with its marks, blanks and line ends, while the
        // message is the cleaned form.
        EXPECT_EQ(status.detail, c.report);
    }
}

TEST(ModelAuthReport, AFailingRunOrAnEmptyOutputIsReportedNotFailed) {
    // The text is two blanks, 600 letters, one non-ASCII letter and a newline. The expected
    // message is its first 500 characters, the two blanks and 498 letters, so the message is cut
    // but not trimmed, while the detail keeps it all.
    const std::string long_error = "  " + std::string(600, 'e') + "\u00e9\n";
    // Standard output holding only blanks counts as empty, so the error text takes its place.
    const auto failed = model_auth_status_from_report(false, " \n", long_error);
    EXPECT_TRUE(failed.needs_auth);
    EXPECT_FALSE(failed.configured);
    EXPECT_FALSE(failed.model.has_value());
    EXPECT_EQ(failed.message, long_error.substr(0, 500));
    EXPECT_EQ(failed.detail, long_error);

    // The run succeeded, so needs_auth stays false. Standard error is shown as the detail, but the
    // model and provider in it are not picked up.
    const auto only_stderr = model_auth_status_from_report(true, "", "Model: m\nProvider: p\n");
    EXPECT_EQ(only_stderr.detail, "Model: m\nProvider: p\n");
    EXPECT_EQ(only_stderr.message, "Hermes model authentication needs setup.") << "only standard output is read";
    EXPECT_FALSE(only_stderr.needs_auth);
}

TEST(ModelAuthReport, MarksBecomeWords) {
    // Each mark is replaced on its own and no blanks are added, so two marks side by side give two
    // phrases run together.
    EXPECT_EQ(clean_status_text("a \u2713 b \u2717\u2717"), "a ready b needs setupneeds setup");
    EXPECT_EQ(status_field("  Provider:  x y \n", "Provider"), "x y");
    EXPECT_EQ(status_field("provider: x", "Provider"), std::nullopt);
}

class ModelAuthActions : public ::testing::Test {
protected:
    // Calls the action directly, without the dispatcher, so the texts checked here are those of
    // the action itself.
    Result<std::string> act(std::string action, std::optional<std::string> provider = std::nullopt,
                            std::optional<std::string> model = std::nullopt) {
        return run_hermes_model_auth_action({std::move(action), std::move(provider), std::move(model)});
    }
    AgentWorld world;
};

TEST_F(ModelAuthActions, EachActionRunsItsArguments) {
    // Set beforehand, so the add-oauth case finishes at once instead of waiting for the browser.
    world.set_state_file("browser-done", "ok");
    struct Case {
        const char* action;
        std::optional<std::string> provider;
        std::optional<std::string> model;
        std::vector<std::vector<std::string>> argvs;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {"status", "ignored", std::nullopt, {{"status"}}, "Hermes status\nModel: \nProvider:"},
        {"set-model", " anthropic ", "\tclaude\n",
         {{"config", "set", "model.provider", "anthropic"}, {"config", "set", "model.default", "claude"}},
         "Hermes model set to anthropic / claude."},
        {"add-oauth", "anthropic", "ignored", {{"auth", "add", "anthropic", "--type", "oauth"}},
         "Open http://127.0.0.1:1/fake-sign-in?provider=anthropic in your browser to sign in.\nSigned in to anthropic."},
        {"auth-status", "anthropic", std::nullopt, {{"auth", "status", "anthropic"}}, "anthropic \u2713 logged in"},
        {"reset-auth", "anthropic", std::nullopt, {{"auth", "reset", "anthropic"}}, "Reset anthropic."},
    };
    // clang-format on
    std::size_t seen = 0;
    // Values are trimmed before they reach the tool: " anthropic " is passed as "anthropic". Those
    // an action does not use are dropped, such as the provider given to status. Setting a model
    // takes two runs, the provider first and then the default model.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto text = act(c.action, c.provider, c.model);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.value(), c.text);
        const auto argvs = world.argvs();
        // The world keeps the arguments of every run so far, so each case compares only what was
        // added since the last one. After status, seen is 1; set-model adds two runs and moves it
        // to 3.
        EXPECT_EQ(std::vector(argvs.begin() + static_cast<long>(seen), argvs.end()), c.argvs);
        seen = argvs.size();
    }
}

TEST_F(ModelAuthActions, RefusesBeforeRunningAnything) {
    struct Case {
        const char* action;
        std::optional<std::string> provider;
        std::optional<std::string> model;
        const char* error;
    };
    // Action names must match exactly, without trimming or change of case. Providers and models
    // are trimmed first and then checked, so " -m" is refused for its leading dash and the wide
    // blank U+3000 counts as no provider. The dash rule keeps a value from being read by the tool
    // as an option.
    const Case cases[] = {
        {"Status", std::nullopt, std::nullopt, "unknown Hermes auth action"},
        {" status", std::nullopt, std::nullopt, "unknown Hermes auth action"},
        {"login", "p", "m", "unknown Hermes auth action"},
        {"set-model", std::nullopt, std::nullopt, "provider is required"},
        {"set-model", "p", " ", "model is required"},
        {"add-oauth", "\u3000", std::nullopt, "provider is required"},
        {"reset-auth", std::nullopt, std::nullopt, "provider is required"},
        {"auth-status", "--help", std::nullopt, "provider cannot start with \"-\""},
        {"set-model", "p", " -m", "model cannot start with \"-\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.provider.value_or("-"));
        auto text = act(c.action, c.provider, c.model);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), c.error);
    }
    // Checked once after the loop: not one of the refused requests may have started the tool.
    EXPECT_TRUE(world.calls().empty());
}

TEST_F(ModelAuthActions, SetModelStopsAtAFailedFirstRun) {
    // The first of the two config runs fails. Its error text, without the final newline, becomes
    // the action's error.
    world.answer("config_set_model.provider", "", "Error: unknown provider nope\n", 2);
    auto text = act("set-model", "nope", "m");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "Error: unknown provider nope");
    // One run means the default model was not written after the provider had been refused, so a
    // failure here does not leave a new model beside the old provider.
    EXPECT_EQ(world.calls().size(), 1u);
}

TEST_F(ModelAuthActions, StatusFailuresNameTheStatusRun) {
    // The tool sleeps 5 seconds against a limit of 200 milliseconds, which the error gives as 0.2
    // seconds.
    world.answer_script("status", "sleep 5");
    auto timed_out = get_hermes_model_auth_status({std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error(), "failed to run Hermes status: timed out after 0.2 seconds");
    // A tool that is not there has an error text of its own, without the "failed to run" prefix
    // used for the timeout.
    world.remove_tool();
    auto missing = get_hermes_model_auth_status();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), hermes_not_found_text);
}

class ModelAuthCommands : public testing::HermesCommands {
protected:
    // The base class has already built a dispatcher and moved its registry into it, so adding a
    // command means filling a new registry and replacing that dispatcher. The states registered by
    // the base stay in app and are not registered again.
    ModelAuthCommands() {
        // The dispatcher with the shell's own synchronous command beside the hermes ones.
        CommandRegistry registry;
        hermes::register_commands(registry);
        app::register_bootstrap_status(registry);
        dispatcher = std::make_unique<Dispatcher>(std::move(registry), app);
    }
    json::Value status() {
        auto answer = call("get_hermes_model_auth_status");
        EXPECT_TRUE(answer.ok) << answer.text;
        // If the command failed, an empty object is parsed instead of the error text, so the test
        // reports the failed expectation rather than a parse exception.
        return json::Value::parse(answer.ok ? answer.text : "{}");
    }
    AgentWorld world;
};

TEST_F(ModelAuthCommands, FromSetupToReadyWhileTheWindowStaysResponsive) {
    EXPECT_EQ(status()["message"], "Hermes model authentication needs setup.");

    auto set = call("run_hermes_model_auth_action",
                    R"({"request":{"action":"set-model","provider":"anthropic","model":"claude-x"}})");
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.text, R"("Hermes model set to anthropic / claude-x.")");
    // Choosing a model is not signing in: the provider is now known, but its line in the report
    // says it is not logged in, so the message changes from the general text to one about that
    // provider.
    const auto before = status();
    EXPECT_EQ(before["needsAuth"], true);
    EXPECT_EQ(before["message"], "anthropic needs setup not logged in");

    // Sent with dispatch() and a callback because the answer is not due until the browser step is
    // done. The optional stays empty until then, which lets the test tell a pending sign-in from a
    // finished one.
    std::optional<orvane::testing::Answer> sign_in;
    dispatcher->dispatch("run_hermes_model_auth_action",
                         json::Value::parse(R"({"request":{"action":"add-oauth","provider":"anthropic"}})"),
                         [&](CommandResult result) {
                             sign_in = result.ok() ? orvane::testing::Answer{true, result.value().text}
                                                   : orvane::testing::Answer{false, result.error()};
                         });
    // The tool waits for the browser; the dispatcher goes on answering.
    ASSERT_TRUE(testing::wait_until([&] { return world.calls().size() == 4; }));
    auto bootstrap = call("bootstrap_status");
    EXPECT_TRUE(bootstrap.ok);
    EXPECT_EQ(status()["needsAuth"], true);
    // Checked after both commands have been answered, which proves they did not have to wait for
    // the sign-in to end.
    EXPECT_FALSE(sign_in.has_value());

    world.set_state_file("browser-done", "ok");
    ASSERT_TRUE(testing::wait_until([&] {
        // Runs whatever is ready on the default GLib main context, where the callback is
        // delivered. FALSE keeps it from blocking, so the time limit of the wait still applies.
        g_main_context_iteration(nullptr, FALSE);
        return sign_in.has_value();
    }));
    ASSERT_TRUE(sign_in->ok) << sign_in->text;
    // Only the end is compared, because the text starts with the line that asks the user to open
    // the sign-in page.
    EXPECT_TRUE(json::Value::parse(sign_in->text).get<std::string>().ends_with("Signed in to anthropic."));
    const auto after = status();
    EXPECT_EQ(after["configured"], true);
    EXPECT_EQ(after["message"], "anthropic is ready with claude-x.");
}

TEST_F(ModelAuthCommands, ACancelledSignInFailsWithTheToolsText) {
    world.set_state_file("browser-done", "cancel");
    auto answer = call("run_hermes_model_auth_action", R"({"request":{"action":"add-oauth","provider":"openai"}})");
    EXPECT_FALSE(answer.ok);
    // The tool's text is its standard output when it wrote any, the sign-in line here.
    EXPECT_EQ(answer.text, "Open http://127.0.0.1:1/fake-sign-in?provider=openai in your browser to sign in.");
    // This replacement script writes only to standard error, so now that text is the one reported.
    // Together the two halves show that standard output wins when both could be used.
    world.answer_script("auth_add", "echo 'Error: sign-in was cancelled in the browser.' >&2; exit 1");
    answer = call("run_hermes_model_auth_action", R"({"request":{"action":"add-oauth","provider":"openai"}})");
    EXPECT_EQ(answer.text, "Error: sign-in was cancelled in the browser.");
    EXPECT_EQ(status()["needsAuth"], false) << "no provider chosen yet";
}

// A sign-in waiting for the browser holds the agent's files: the model
// choice, a reset and the automatic configuration sent meanwhile wait for
// it and then run one after another; status reads are answered at once.
TEST_F(ModelAuthCommands, RunsThatWriteTheAgentsFilesTakeTurns) {
    // One slot for each command sent, sized beforehand. Each callback captures its slot number by
    // value, so the answers land in the right place in whatever order they arrive.
    std::vector<std::optional<orvane::testing::Answer>> answers(4);
    auto send = [&](std::size_t slot, const char* command, const char* args) {
        dispatcher->dispatch(command, json::Value::parse(args), [&answers, slot](CommandResult result) {
            answers[slot] = result.ok() ? orvane::testing::Answer{true, result.value().text}
                                        : orvane::testing::Answer{false, result.error()};
        });
    };
    send(0, "run_hermes_model_auth_action", R"({"request":{"action":"add-oauth","provider":"anthropic"}})");
    // The sign-in must be running before the others are sent; otherwise one of them could take the
    // first turn and nothing would be held.
    ASSERT_TRUE(testing::wait_until([&] { return world.calls().size() == 1; }));
    send(1, "run_hermes_model_auth_action",
         R"({"request":{"action":"set-model","provider":"anthropic","model":"claude-x"}})");
    send(2, "run_hermes_model_auth_action", R"({"request":{"action":"reset-auth","provider":"openai"}})");
    send(3, "auto_configure_hermes_agent",
         R"({"request":{"callbackUrl":"http://127.0.0.1:8645/reply","replySecret":"reply-secret"}})");

    // Reads go past the held turn.
    EXPECT_EQ(status()["needsAuth"], false);
    auto auth_status = call("run_hermes_model_auth_action", R"({"request":{"action":"auth-status","provider":"x"}})");
    EXPECT_TRUE(auth_status.ok) << auth_status.text;
    // The three runs are "auth add", "status" and "auth status". The model choice, the reset and
    // the configuration have been sent but must not have reached the tool or written the config
    // file.
    const auto before = world.argvs();
    ASSERT_EQ(before.size(), 3u) << "only the sign-in and the two reads ran";
    EXPECT_FALSE(fs::exists(world.config_file())) << "the configuration waits for its turn";
    // No answer has been delivered either, not even an early failure from a command that is
    // waiting.
    for (const auto& answer : answers) EXPECT_FALSE(answer.has_value());

    world.set_state_file("browser-done", "ok");
    // All four commands have to finish within this one wait, one after another, so it gets 60
    // seconds instead of the default 30.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            g_main_context_iteration(nullptr, FALSE);
            return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
        },
        std::chrono::seconds(60)));
    for (const auto& answer : answers) EXPECT_TRUE(answer->ok) << answer->text;
    const auto argvs = world.argvs();
    std::vector<std::string> writers;
    // Keeps the runs that change files: "auth add" and "auth reset" stay, "auth status" is left
    // out. The first word is tested before the second is read, because a plain "status" run has
    // only one argument and at(1) would throw.
    for (const auto& argv : argvs)
        if (argv.at(0) == "config" || (argv.at(0) == "auth" && argv.at(1) != "status") || argv.at(0) == "webhook")
            writers.push_back(argv.at(0) + " " + argv.at(1));
    // Only the first place is checked; the test does not fix the order of the three commands that
    // waited.
    EXPECT_EQ(writers.front(), "auth add") << "the held sign-in came first";
    EXPECT_TRUE(fs::exists(world.config_file()));
}

TEST_F(ModelAuthCommands, ArgumentsAreCheckedByTheDispatcher) {
    // Here the request is present but lacks its action, so the error names both the argument and
    // the field. When the request itself is absent, as in the second call, the error names the
    // missing key instead.
    auto answer = call("run_hermes_model_auth_action", R"({"request":{"provider":"p"}})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "invalid args `request` for command `run_hermes_model_auth_action`: missing field `action`");
    auto missing = call("run_hermes_model_auth_action", "{}");
    EXPECT_EQ(missing.text, "command run_hermes_model_auth_action missing required key request");
}

}  // namespace
}  // namespace orvane::hermes::client
