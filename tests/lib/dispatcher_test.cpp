#include <gtest/gtest.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/core.hpp"
#include "app/modules.hpp"
#include "lib/runtime.hpp"
#include "tests/lib/test_support.hpp"

namespace orvane {
namespace {

using testing::Answer;
using testing::call;

// Bodies that echo what the dispatcher decoded, so the decoding rules are
// tested apart from the modules that own the real commands.
CommandRegistry echo_registry() {
    CommandRegistry registry;
    app::register_bootstrap_status(registry);
    registry.add_sync("push_to_talk", [](const CallArgs& c, AppHandle&) -> CommandResult {
        ORVANE_TRY(down, required_arg<bool>(c, "down", json::read_bool));
        ORVANE_TRY(seed, optional_arg<bool>(c, "seedPreRoll", json::read_bool));
        return json::raw(json::Json{{"down", down}, {"seed", seed ? json::Json(*seed) : json::Json(nullptr)}});
    });
    registry.add_sync("set_system_input_volume", [](const CallArgs& c, AppHandle&) -> CommandResult {
        ORVANE_TRY(volume, required_arg<std::uint8_t>(c, "request", [](const json::Value& v) -> Result<std::uint8_t> {
                       ORVANE_TRY(reader, json::RecordReader::open(v, "SystemInputVolumeRequest", {"volumePercent"}));
                       return reader.integer<std::uint8_t>("volumePercent");
                   }));
        return json::raw(json::Json(volume));
    });
    registry.add_sync("pause_other_media", [](const CallArgs& c, AppHandle&) -> CommandResult {
        ORVANE_TRY(request, optional_arg<json::Value>(c, "request",
                                                      [](const json::Value& v) -> Result<json::Value> { return v; }));
        return json::raw(json::Json(request.has_value()));
    });
    registry.add_async("start_callback_server", [](CallArgs c, AppHandle&) -> boost::asio::awaitable<CommandResult> {
        ORVANE_CO_TRY(secret, required_arg<std::string>(c, "replySecret", json::read_text));
        ORVANE_CO_TRY(port, optional_arg<std::uint16_t>(c, "preferredPort", json::read_integer<std::uint16_t>));
        co_return json::raw(json::Json{{"secret", secret}, {"port", port.value_or(8645)}});
    });
    return registry;
}

class DispatcherTest : public ::testing::Test {
protected:
    testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{2};
    AppHandle app{events, main_thread, runtime.io()};
    Dispatcher dispatcher{echo_registry(), app};
};

struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* expected;
};

TEST_F(DispatcherTest, DecodesAndRefusesAsTheTableSays) {
    const Case cases[] = {
        {"no_such_command", "{}", false, "command no_such_command not found"},
        {"Bootstrap_status", "{}", false, "command Bootstrap_status not found"},
        {"bootstrap_statu", "{}", false, "command bootstrap_statu not found"},
        {"push_to_talk", "{}", false, "command push_to_talk missing required key down"},
        {"push_to_talk", "[true]", false, "command push_to_talk missing required key down"},
        {"push_to_talk", R"({"down":"yes"})", false,
         "invalid args `down` for command `push_to_talk`: invalid type: string \"yes\", expected a boolean"},
        {"push_to_talk", R"({"down":true})", true, R"({"down":true,"seed":null})"},
        {"push_to_talk", R"({"down":true,"seedPreRoll":null})", true, R"({"down":true,"seed":null})"},
        {"push_to_talk", R"({"down":false,"seedPreRoll":true,"app":1,"state":2})", true,
         R"({"down":false,"seed":true})"},
        {"set_system_input_volume", R"({"request":{"volumePercent":300}})", false,
         "invalid args `request` for command `set_system_input_volume`: invalid value: integer `300`, expected u8"},
        {"set_system_input_volume", R"({"request":{}})", false,
         "invalid args `request` for command `set_system_input_volume`: missing field `volumePercent`"},
        {"set_system_input_volume", R"({"request":7})", false,
         "invalid args `request` for command `set_system_input_volume`: invalid type: integer `7`, expected struct "
         "SystemInputVolumeRequest"},
        {"set_system_input_volume", R"({"request":{"volumePercent":-1}})", false,
         "invalid args `request` for command `set_system_input_volume`: invalid value: integer `-1`, expected u8"},
        {"set_system_input_volume", R"({"request":{"volumePercent":40,"extra":[1]}})", true, "40"},
        {"set_system_input_volume", R"({})", false, "command set_system_input_volume missing required key request"},
        {"pause_other_media", "{}", true, "false"},
        {"pause_other_media", "null", true, "false"},
        {"start_callback_server", R"({"replySecret":"s","preferredPort":70000})", false,
         "invalid args `preferredPort` for command `start_callback_server`: invalid value: integer `70000`, expected "
         "u16"},
        {"start_callback_server", R"({"replySecret":"s"})", true, R"({"secret":"s","port":8645})"},
        {"start_callback_server", R"({"preferredPort":1})", false,
         "command start_callback_server missing required key replySecret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const Answer answer = call(dispatcher, c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.text, c.expected);
    }
}

TEST(CommandTable, TheAppRegistersABodyForEveryCommand) {
    CommandRegistry registry;
    app::register_bootstrap_status(registry);
    app::register_module_commands(registry);
    for (const auto& entry : command_table()) EXPECT_TRUE(registry.has_body(entry.name)) << entry.name;
}

TEST_F(DispatcherTest, BootstrapStatusHasItsFourKeysInOrder) {
    const Answer answer = call(dispatcher, "bootstrap_status", "{}");
    ASSERT_TRUE(answer.ok);
    const auto value = json::Json::parse(answer.text);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "phase", "transport", "message"}));
    EXPECT_EQ(value["app"], "Hey Orvane");
    EXPECT_EQ(value["phase"], "Pre-M1 skeleton");
    EXPECT_EQ(value["transport"], "Hermes webhook over loopback");
    EXPECT_TRUE(value["message"].is_string());
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerBeforeReturning) {
    bool returned_first = true;
    call(dispatcher, "bootstrap_status", "{}", &returned_first);
    EXPECT_FALSE(returned_first);
}

TEST_F(DispatcherTest, AsynchronousDecodeErrorsArriveAfterTheCallReturned) {
    bool returned_first = false;
    const Answer answer = call(dispatcher, "start_callback_server", "{}", &returned_first);
    EXPECT_TRUE(returned_first);
    EXPECT_EQ(answer.text, "command start_callback_server missing required key replySecret");
    EXPECT_EQ(dispatcher.in_flight(), 0);
}

// An operation whose own completion handler throws (as Beast's reader did
// when a peer announced a body of 10^15 bytes) makes the runtime drop the
// task: its frames are destroyed without resuming. The command is still
// answered, and the runtime takes the next command.
TEST(DispatcherTaskEnd, ATaskDroppedByTheRuntimeStillAnswersItsCommand) {
    testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{2};
    AppHandle app{events, main_thread, runtime.io()};
    CommandRegistry registry = echo_registry();
    registry.add_async("test_hermes_health", [](CallArgs, AppHandle&) -> boost::asio::awaitable<CommandResult> {
        auto throwing_operation = [](auto handler) {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [handler = std::move(handler)]() mutable { throw std::bad_alloc(); });
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(throwing_operation,
                                                                                           boost::asio::use_awaitable);
        co_return json::raw_null();
    });
    Dispatcher dispatcher(std::move(registry), app);
    const Answer dropped = call(dispatcher, "test_hermes_health", "{}");
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.text, "command test_hermes_health failed: its task ended without an answer");
    EXPECT_EQ(dispatcher.in_flight(), 0);
    const Answer next = call(dispatcher, "start_callback_server", R"({"replySecret":"s"})");
    EXPECT_TRUE(next.ok) << next.text;
}

TEST(CommandTable, HasFiftyTwoCommandsTwentyNineOfThemSynchronous) {
    const auto& table = command_table();
    ASSERT_EQ(table.size(), 52u);
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(table[i].mode, i < 29 ? CommandMode::sync : CommandMode::async) << table[i].name;
}

TEST(CommandRegistryTest, RefusesBodiesOutsideTheTableOrInTheWrongMode) {
    CommandRegistry registry;
    auto body = [](const CallArgs&, AppHandle&) -> CommandResult { return json::raw_null(); };
    EXPECT_THROW(registry.add_sync("open_devtools", body), std::logic_error);
    EXPECT_THROW(registry.add_sync("send_hermes_test_turn", body), std::logic_error);
}

TEST(JsonOutput, ReplacesInvalidUtf8InsteadOfThrowing) {
    const json::Json value{{"text", std::string("a\xFFz")}};
    EXPECT_EQ(json::dump(value), "{\"text\":\"a\xEF\xBF\xBDz\"}");
}

}  // namespace
}  // namespace orvane
