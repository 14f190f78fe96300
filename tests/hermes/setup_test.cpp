/*
 * Tests how the Hermes setup is detected and how it is configured automatically, against a
 * make-believe machine. A test writes subscription and config files into an AgentWorld, puts up a
 * FakeGateway or lets the fake tool start one, then runs detection or configuration and checks the
 * message, the files and the recorded tool calls. Most tests call the functions directly through
 * AgentSetup; the last two go through the command dispatcher. Two of them put a gateway on port
 * 8644, the default address, so that port must be free while they run.
 */
#include <future>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "hermes/agent_files.hpp"
#include "hermes/client.hpp"
#include "hermes/setup.hpp"
#include "tests/hermes/agent_rig.hpp"
#include "tests/hermes/dispatcher_fixture.hpp"
#include "tests/hermes/fake_gateway.hpp"

namespace orvane::hermes::client {
namespace {

namespace fs = std::filesystem;
using testing::AgentWorld;
using testing::FakeGateway;
using testing::FakeGatewayOptions;
using testing::HealthMode;
using testing::read_file;
using testing::run;
using testing::write_file;

// Holds both secrets and the callback URL, all that a ready setup needs from this file. The blanks
// around the URL are deliberate test data: the record of a ready setup expects it trimmed.
constexpr const char* ready_subscription =
    R"({"orvane":{"secret":"turn-secret","deliver_extra":{"url":"  http://127.0.0.1:8645/reply ","secret":"reply-secret"}}})";
// The port here does not settle the address that detection reports: tests with a listed gateway
// expect that gateway's own port instead.
constexpr const char* enabled_config =
    "platforms:\n  webhook:\n    enabled: true\n    extra: {host: 127.0.0.1, port: 8644, secret: s}\n";
constexpr const char* ready_message = "Hermes Agent is ready for Hey Orvane.";

// One listening socket in the layout of `ss` output, with the local address in the fourth column.
// The pid and fd are fixed text, whatever really serves the port.
std::string listing_line(std::uint16_t port) {
    return "LISTEN 0 128 127.0.0.1:" + std::to_string(port) + " 0.0.0.0:* users:((\"hermes\",pid=1,fd=3))";
}

// Port 0 leaves the choice of a free port to the system, and port() on the result tells which it
// was. The gateway lives as long as the returned pointer, so a test takes it down by letting the
// pointer go out of scope.
std::unique_ptr<FakeGateway> gateway(HealthMode health, std::uint16_t port = 0) {
    FakeGatewayOptions options;
    options.health = health;
    options.port = port;
    return std::make_unique<FakeGateway>(options);
}

// GoogleTest builds a new fixture for each test, so files, tool calls and state files never carry
// over from one test to the next. Within one test they do.
class AgentSetup : public ::testing::Test {
protected:
    // A webhook gateway on a free port that the fake `ss` lists.
    std::unique_ptr<FakeGateway> listed_gateway(HealthMode health = HealthMode::webhook) {
        auto fake = gateway(health);
        // Listed only after the gateway is up, because its port is not known before.
        world.list_sockets(listing_line(fake->port()));
        return fake;
    }
    // A failed detection is recorded as a test failure and an empty status returned, so the caller
    // can go on without touching a missing value. Tests that expect an error call
    // detect_hermes_agent_setup themselves.
    HermesAgentSetupStatus detect() {
        auto status = run(detect_hermes_agent_setup());
        EXPECT_TRUE(status.ok()) << status.error();
        return status.ok() ? status.value() : HermesAgentSetupStatus{};
    }
    // A started gateway is looked for up to a minute, so a loaded machine's
    // slow start still counts; only the case of none coming looks briefly.
    Result<std::string> configure(std::string callback = "http://127.0.0.1:8645/reply",
                                  std::string secret = "reply-secret",
                                  GatewayStartTimings timings = {std::chrono::milliseconds(300), 200}) {
        // The default timings multiply to the minute named above: 300 ms times 200 is 60 s.
        HermesAutoConfigureRequest request{std::move(callback), std::move(secret)};
        return run(auto_configure_hermes_agent(std::move(request), timings));
    }
    AgentWorld world;
};

TEST_F(AgentSetup, TheVerdictNamesTheFirstThingMissing) {
    struct Case {
        const char* name;
        const char* subscriptions;  // nullptr: no file
        const char* config;
        bool tool;
        bool gateway;
        std::string message;
    };
    const std::string not_found(hermes_not_found_text);
    // Most rows spoil one thing in an otherwise ready setup. The quoted "true" is a YAML string,
    // not a boolean, and does not count as enabled. A subscription that is just "x" lacks the
    // webhook secret as well as the callback, and the callback message wins. With only the webhook
    // secret blank, the verdict is the gateway's own message.
    const Case cases[] = {
        {"ready", ready_subscription, enabled_config, true, true, ready_message},
        {"no tool, all else ready", ready_subscription, enabled_config, false, true, not_found},
        {"no subscription", R"({"subscriptions":{"other":{}}})", enabled_config, true, true,
         "Hermes CLI is installed, but the orvane webhook subscription is missing."},
        {"platform disabled", ready_subscription, "platforms:\n  webhook:\n    enabled: \"true\"\n", true, true,
         "Hermes orvane webhook exists, but the Hermes webhook platform is disabled."},
        // The agent's install leaves a config.yaml without the platform section.
        {"config without platforms", ready_subscription, "model:\n  default: some-model\n", true, true,
         "Hermes orvane webhook exists, but the Hermes webhook platform is disabled."},
        {"platforms without webhook", ready_subscription, "platforms:\n  telegram:\n    enabled: true\n", true, true,
         "Hermes orvane webhook exists, but the Hermes webhook platform is disabled."},
        {"no webhook secret", R"({"orvane":{"secret":"  ","deliver_extra":{"url":"http://u","secret":"r"}}})",
         enabled_config, true, true, "Hermes gateway is reachable."},
        {"gateway down", ready_subscription, enabled_config, true, false,
         "Hermes Agent setup is configured. Start the Hermes gateway to send turns."},
        {"callback missing", R"({"orvane":{"secret":"turn-secret","deliver_extra":{"secret":"r"}}})", enabled_config,
         true, true, "Hermes orvane webhook exists, but callback delivery needs configuration."},
        {"subscription not an object", R"({"orvane":"x"})", enabled_config, true, true,
         "Hermes orvane webhook exists, but callback delivery needs configuration."},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure below, including one recorded inside detect().
        SCOPED_TRACE(c.name);
        // All rows share one world, so the files of the row before must go first.
        fs::remove_all(world.home / ".hermes");
        if (c.subscriptions) write_file(world.subscriptions_file(), c.subscriptions);
        write_file(world.config_file(), c.config);
        if (!c.tool) world.remove_tool();
        // Declared outside the if so that the gateway is still up during detection; it goes down
        // at the end of each row.
        std::unique_ptr<FakeGateway> fake;
        // Either branch replaces the socket listing, so a row without a gateway does not see the
        // port of an earlier one.
        if (c.gateway) fake = listed_gateway();
        else world.list_sockets("");
        const auto status = detect();
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.cli_available, c.tool);
        EXPECT_EQ(status.gateway_reachable, c.gateway);
        // Puts the tool back for the rows that follow, which would otherwise all report it as not
        // found. The checks above are EXPECTs, so a failing row still gets here.
        if (!c.tool) fs::copy_file(fs::path(ORVANE_HERMES_FAKES_DIR) / "hermes", world.bin / "hermes");
    }
}

TEST_F(AgentSetup, TheRecordOfAReadySetup) {
    write_file(world.subscriptions_file(), ready_subscription);
    write_file(world.config_file(), enabled_config);
    auto fake = listed_gateway();
    const auto record = to_json(detect());
    // The whole record is compared, so a member added to to_json has to be added here too. The
    // secrets appear only as true or false, never as their values.
    EXPECT_EQ(json::dump(record), json::dump(json::Json{
                                      {"cliAvailable", true},
                                      {"cliPath", (world.bin / "hermes").string()},
                                      {"baseUrl", fake->base_url()},
                                      {"gatewayReachable", true},
                                      {"gatewayStatus", 200},
                                      {"gatewayMessage", "Hermes gateway is reachable."},
                                      {"subscriptionConfigured", true},
                                      {"callbackConfigured", true},
                                      {"hermesSecretConfigured", true},
                                      {"replySecretConfigured", true},
                                      {"callbackUrl", "http://127.0.0.1:8645/reply"},
                                      {"message", ready_message},
                                      {"detail", world.subscriptions_file().string()},
                                  }));
    EXPECT_TRUE(world.calls().empty()) << "detection never runs the tool";
}

TEST_F(AgentSetup, AGatewayThatFailsItsHealthCheckIsReported) {
    write_file(world.subscriptions_file(), ready_subscription);
    write_file(world.config_file(), enabled_config);
    {
        // Discovery passes over a 503, so only the default address reports one.
        auto fake = gateway(HealthMode::unavailable, 8644);
        const auto status = detect();
        // An answer of 503 gives a status code and yet does not count as reachable; the two fields
        // are independent.
        EXPECT_EQ(status.gateway_status, 503);
        EXPECT_FALSE(status.gateway_reachable);
        EXPECT_EQ(status.gateway_message, "gateway is starting");
        EXPECT_EQ(status.message, "Hermes Agent setup is configured. Start the Hermes gateway to send turns.");
    }
    // The gateway went down with the block above, so now there is no status at all, and the base
    // URL is the default address.
    const auto status = detect();
    EXPECT_FALSE(status.gateway_status.has_value());
    EXPECT_EQ(status.base_url, "http://127.0.0.1:8644");
    // Only the start is compared, because the rest is the connection error's own text.
    EXPECT_TRUE(status.gateway_message.starts_with("failed to reach Hermes health endpoint: "))
        << status.gateway_message;
}

TEST_F(AgentSetup, FilesItCannotReadFailTheDetection) {
    // An unfinished object, so the file exists but does not parse.
    write_file(world.subscriptions_file(), "{");
    auto status = run(detect_hermes_agent_setup());
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().starts_with("failed to parse Hermes webhook subscriptions: ")) << status.error();
    ::unsetenv("HOME");
    // The broken file is still there, yet the error is about HOME: the home directory is looked up
    // before any file is read.
    status = run(detect_hermes_agent_setup());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "HOME is not set");
}

TEST_F(AgentSetup, FromNothingItConfiguresSubscribesAndStartsTheGateway) {
    // Makes the gateway that the fake tool starts listen at the default address. That is why the
    // message below names no detected address, unlike the one for a late gateway.
    world.set_state_file("gateway-listen-port", "8644");
    auto messages = configure();
    ASSERT_TRUE(messages.ok()) << messages.error();
    EXPECT_EQ(messages.value(),
              "Enabled the Hermes webhook platform. Created Hermes orvane webhook subscription. Configured Hermes "
              "callback delivery for Hey Orvane. Started Hermes gateway because the health endpoint was unreachable.");
    // The order counts: the subscription is made before the gateway starts.
    const std::vector<std::vector<std::string>> expected_calls = {
        {"webhook", "subscribe", "orvane", "--description", "Hey Orvane realtime voice chat app webhook route",
         "--deliver", "http_callback", "--prompt", default_orvane_prompt()},
        {"gateway", "start"},
    };
    EXPECT_EQ(world.argvs(), expected_calls);
    // The tool made the subscription inside "subscriptions"; the callback went there.
    const auto root = json::Value::parse(read_file(world.subscriptions_file()));
    const auto& subscription = root["subscriptions"]["orvane"];
    // The secret the tool made must survive when the callback is written into the same entry.
    EXPECT_EQ(subscription["secret"], "created-by-the-tool");
    EXPECT_EQ(subscription["deliver"], "http_callback");
    EXPECT_EQ(subscription["deliver_extra"],
              json::Value::parse(R"({"url":"http://127.0.0.1:8645/reply","secret":"reply-secret","timeout":30})"));
    EXPECT_TRUE(run(hermes_gateway_is_reachable()));

    // Right after, with the gateway answering at the default address.
    struct stat before {};
    ::stat(world.config_file().c_str(), &before);
    auto again = configure(" http://127.0.0.1:8645/reply\n", " reply-secret ");
    ASSERT_TRUE(again.ok()) << again.error();
    // With platform, subscription and gateway in place, writing the callback delivery is the one
    // step still reported.
    EXPECT_EQ(again.value(), "Configured Hermes callback delivery for Hey Orvane.");
    EXPECT_EQ(world.calls().size(), 2u) << "no tool call the second time";
    struct stat after {};
    ::stat(world.config_file().c_str(), &after);
    // A changed inode would betray a file replaced by renaming, a changed time one written in
    // place. The second run must do neither to config.yaml.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(detect().message, "Hermes Agent is ready for Hey Orvane.");
}

TEST_F(AgentSetup, AGatewayThatComesUpLateOrNotAtAll) {
    write_file(world.subscriptions_file(), ready_subscription);
    write_file(world.config_file(), enabled_config);
    // 700 ms is longer than two of the 300 ms waits, so a run that looked just once would miss the
    // gateway.
    world.set_state_file("gateway-delay-ms", "700");
    auto late = configure();
    ASSERT_TRUE(late.ok()) << late.error();
    // The started gateway is not at the default address this time, so the expected message needs
    // the port it really got.
    const auto port = world.started_gateway_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(late.value(),
              "Configured Hermes callback delivery for Hey Orvane. Started Hermes gateway because the "
              "health endpoint was unreachable. Detected Hermes gateway at http://127.0.0.1:" +
                  std::to_string(*port) + ".");
    // Left running, it would be found by the next run, which would then have no reason to start
    // one.
    world.stop_started_gateway();

    // The start command still succeeds, but no gateway ever listens.
    world.set_state_file("gateway-mode", "nothing");
    // Ten looks 20 ms apart give up after about 200 ms, which keeps the test short.
    auto never = configure("http://127.0.0.1:8645/reply", "reply-secret", {std::chrono::milliseconds(20), 10});
    // A gateway that does not show up in time is no error, only a different ending to the message.
    ASSERT_TRUE(never.ok()) << never.error();
    EXPECT_EQ(never.value(),
              "Configured Hermes callback delivery for Hey Orvane. Started Hermes gateway because the "
              "health endpoint was unreachable; it may still be warming up.");
}

TEST_F(AgentSetup, AGatewayElsewhereIsNamed) {
    write_file(world.subscriptions_file(), ready_subscription);
    write_file(world.config_file(), enabled_config);
    auto fake = listed_gateway();
    auto messages = configure();
    ASSERT_TRUE(messages.ok()) << messages.error();
    EXPECT_EQ(messages.value(), "Configured Hermes callback delivery for Hey Orvane. Detected Hermes gateway at " +
                                    fake->base_url() + ".");
    // The subscription exists and the gateway answers, so neither subscribe nor start has to run.
    EXPECT_TRUE(world.calls().empty());
}

TEST_F(AgentSetup, RequiredFieldsAreCheckedBeforeAnyFileIsTouched) {
    // Both fields are blank here, which shows that the URL is checked first.
    auto no_url = configure(" \t\n", "");
    ASSERT_FALSE(no_url.ok());
    EXPECT_EQ(no_url.error(), "callback_url is required");
    // U+3000 is the ideographic space, so trimming has to know Unicode blanks and not just the
    // ASCII ones.
    auto no_secret = configure("http://u", "\u3000");
    ASSERT_FALSE(no_secret.ok());
    EXPECT_EQ(no_secret.error(), "reply_secret is required");
    EXPECT_FALSE(fs::exists(world.home / ".hermes"));
    EXPECT_TRUE(world.calls().empty());
}

TEST_F(AgentSetup, AMissingToolMattersOnlyWhenItMustRun) {
    world.remove_tool();
    // The subscription is there and config.yaml is not, so this first run only edits files and
    // succeeds without the tool.
    write_file(world.subscriptions_file(), ready_subscription);
    {
        auto fake = listed_gateway();
        auto messages = configure();
        ASSERT_TRUE(messages.ok()) << messages.error();
        EXPECT_TRUE(messages.value().starts_with("Enabled the Hermes webhook platform. Configured Hermes callback"));
    }
    // With the subscription gone, the next run has to call the tool to make one, and there it
    // fails.
    fs::remove(world.subscriptions_file());
    auto failed = configure();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), hermes_not_found_text);
    EXPECT_FALSE(fs::exists(world.subscriptions_file())) << "what failed wrote nothing";
    EXPECT_TRUE(fs::exists(world.config_file())) << "what earlier steps wrote stays";
}

TEST_F(AgentSetup, AFailingSubscribeEndsTheRunWithTheToolsText) {
    // The fake tool will print this text and exit with code 3 when asked to subscribe.
    world.answer("webhook_subscribe", "", "Error: webhook platform is not installed\n", 3);
    auto failed = configure();
    ASSERT_FALSE(failed.ok());
    // The tool's text is passed on as it is, with no prefix and without its final newline.
    EXPECT_EQ(failed.error(), "Error: webhook platform is not installed");
    EXPECT_FALSE(fs::exists(world.subscriptions_file()));
}

TEST_F(AgentSetup, ConcurrentRunsTakeTurns) {
    // A slow subscribe: a second run alongside would subscribe as well.
    world.set_state_file("answers/webhook_subscribe.delay-ms", "300");
    // With a gateway already listed neither run needs to start one.
    auto fake = listed_gateway();
    boost::asio::io_context io;
    std::vector<Result<std::string>> results;
    std::mutex mutex;
    for (int i = 0; i < 2; ++i) {
        // Both runs are queued before io.run(), which would return at once if it had no work. The
        // lambda refers to locals of the test, which is fine because both threads are done before
        // those go away.
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // Named: GCC 12 mishandles a temporary argument of an awaited coroutine.
                HermesAutoConfigureRequest request{"http://127.0.0.1:8645/reply", "reply-secret"};
                auto result = co_await auto_configure_hermes_agent(std::move(request));
                // Taken after the await, so the lock is never held while the coroutine is
                // suspended.
                std::lock_guard lock(mutex);
                results.push_back(std::move(result));
            },
            boost::asio::detached);
    }
    // Two threads serve the same io_context, so the runs can truly overlap and something in the
    // configuring code must keep them apart.
    std::thread helper([&] { io.run(); });
    io.run();
    // After the join no other thread touches results, so it is read without the mutex.
    helper.join();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) EXPECT_TRUE(result.ok()) << result.error();
    int subscribes = 0;
    // Each comparison adds 0 or 1. The run that goes second finds the subscription made by the
    // first and does not ask for another, so the sum is 1.
    for (const auto& argv : world.argvs()) subscribes += argv.at(0) == "webhook";
    EXPECT_EQ(subscribes, 1);
}

// Sends the same operations through the dispatcher as named commands with JSON arguments, which
// also covers argument names and types.
class AgentSetupCommands : public testing::HermesCommands {
protected:
    AgentWorld world;
};

TEST_F(AgentSetupCommands, TheGatewayGetsNoneOfOurDescriptorsAndASessionOfItsOwn) {
    // Brings up the callback server, so this process holds a socket that a child could inherit.
    start("callback-secret");
    auto answer = call("auto_configure_hermes_agent",
                       R"({"request":{"callbackUrl":"http://127.0.0.1:8645/reply","replySecret":"reply-secret"}})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(json::Value::parse(answer.text).get<std::string>().starts_with("Enabled the Hermes webhook platform."));
    const auto calls = world.calls();
    // An ASSERT, because both entries are indexed below: the subscribe call first, then the
    // gateway start.
    ASSERT_EQ(calls.size(), 2u);
    const auto& start_call = calls[1];
    EXPECT_EQ(start_call["argv"], json::Value::parse(R"(["gateway","start"])"));
    // The gateway keeps running after the command returns, so it must not hold on to our standard
    // streams.
    EXPECT_EQ(start_call["stdio"], json::Value::parse(R"(["/dev/null","/dev/null","/dev/null"])"));
    EXPECT_EQ(start_call["fds"], json::Value::parse("[0,1,2]"));
    // A process whose session id equals its own pid leads that session, so the gateway is detached
    // from ours and its terminal.
    EXPECT_EQ(start_call["sid"], start_call["pid"]);
    // The subscribe run gets nothing of ours either, the callback server's socket included.
    EXPECT_EQ(calls[0]["sockets"], json::Value::array());

    // Detection has to find the gateway that the configuration just started.
    auto detected = call("detect_hermes_agent_setup");
    ASSERT_TRUE(detected.ok) << detected.text;
    EXPECT_EQ(json::Value::parse(detected.text)["message"], ready_message);
}

TEST_F(AgentSetupCommands, ArgumentsAreCheckedByTheDispatcher) {
    // The field names are in camel case here, and so is the one named in the error.
    auto missing = call("auto_configure_hermes_agent", R"({"request":{"callbackUrl":"http://u"}})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text,
              "invalid args `request` for command `auto_configure_hermes_agent`: missing field `replySecret`");
    // A number is refused by the dispatcher and not turned into text. Blank strings are a
    // different matter, refused later by the configuring function itself.
    auto wrong = call("auto_configure_hermes_agent", R"({"request":{"callbackUrl":1,"replySecret":"r"}})");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.text,
              "invalid args `request` for command `auto_configure_hermes_agent`: invalid type: integer `1`, expected a "
              "string");
}

}  // namespace
}  // namespace orvane::hermes::client
