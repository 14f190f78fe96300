/*
 * Drives a Dispatcher with small test bodies and checks what its callers get back: the decoded
 * values or refusal texts, when and on which thread the answer arrives, and what a shutdown does
 * to waiting commands. Synchronous commands without a lane answer inside dispatch; those with a
 * lane run on another thread and answer through the GLib main loop; asynchronous ones run as
 * coroutines on the runtime. The lane tests turn the main loop by hand, and a lane's answer
 * arrives only while they do. Further tests hold the command table, the lane table, the registry
 * and the JSON output to fixed expectations.
 */
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/core.hpp"
#include "app/lanes.hpp"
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
        // On a failed decode ORVANE_TRY leaves the body with the refusal as its result, so the
        // lines after it see only good values.
        ORVANE_TRY(down, required_arg<bool>(c, "down", json::read_bool));
        ORVANE_TRY(seed, optional_arg<bool>(c, "seedPreRoll", json::read_bool));
        // An absent and a null seedPreRoll both come out as null, while false stays false, so the
        // echo tells an empty optional from a false one.
        return json::raw(json::Json{{"down", down}, {"seed", seed ? json::Json(*seed) : json::Json(nullptr)}});
    });
    registry.add_sync("set_system_input_volume", [](const CallArgs& c, AppHandle&) -> CommandResult {
        // The decoder gets the whole request value and opens it as a record, so two kinds of
        // refusal meet here: one for a value that is no object, one for a bad or missing field.
        // Both are reported under the argument name request.
        ORVANE_TRY(volume, required_arg<std::uint8_t>(c, "request", [](const json::Value& v) -> Result<std::uint8_t> {
                       ORVANE_TRY(reader, json::RecordReader::open(v, "SystemInputVolumeRequest", {"volumePercent"}));
                       return reader.integer<std::uint8_t>("volumePercent");
                   }));
        return json::raw(json::Json(volume));
    });
    registry.add_sync("pause_other_media", [](const CallArgs& c, AppHandle&) -> CommandResult {
        // The decoder accepts whatever value it is given, so the answer tells only whether the
        // argument was present.
        ORVANE_TRY(request, optional_arg<json::Value>(c, "request",
                                                      [](const json::Value& v) -> Result<json::Value> { return v; }));
        return json::raw(json::Json(request.has_value()));
    });
    // The arguments are taken by value, unlike in the synchronous bodies: the coroutine can run
    // after dispatch has returned, when a reference to the caller's arguments might dangle.
    registry.add_async("start_callback_server", [](CallArgs c, AppHandle&) -> boost::asio::awaitable<CommandResult> {
        ORVANE_CO_TRY(secret, required_arg<std::string>(c, "replySecret", json::read_text));
        ORVANE_CO_TRY(port, optional_arg<std::uint16_t>(c, "preferredPort", json::read_integer<std::uint16_t>));
        // Without a preferredPort the answer shows 8645, which tells the absent case from a
        // decoded one.
        co_return json::raw(json::Json{{"secret", secret}, {"port", port.value_or(8645)}});
    });
    return registry;
}

class DispatcherTest : public ::testing::Test {
protected:
    // The order of these members matters. The handle is built from the three before it and the
    // dispatcher from the handle, and destruction runs in reverse, so the dispatcher goes first.
    testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{2};
    AppHandle app{events, main_thread, runtime.io()};
    Dispatcher dispatcher{echo_registry(), app};
};

// The expected text is the answer's JSON when ok is true, and the complete error message
// otherwise.
struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* expected;
};

TEST_F(DispatcherTest, DecodesAndRefusesAsTheTableSays) {
    // Names match whole and by case. Arguments that are no object, such as [true] or null, count
    // as having no keys, and unknown keys are ignored at both levels. Numbers are refused rather
    // than cut to size: 300 is above the 255 of a u8, -1 is below zero, and 70000 is above the
    // 65535 of a u16.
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
        // All rows share one loop, so a failure has to name its command and arguments.
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const Answer answer = call(dispatcher, c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.text, c.expected);
    }
}

TEST(CommandTable, TheAppRegistersABodyForEveryCommand) {
    CommandRegistry registry;
    // This command is registered apart from the modules, and only both calls together cover the
    // table.
    app::register_bootstrap_status(registry);
    app::register_module_commands(registry);
    for (const auto& entry : command_table()) EXPECT_TRUE(registry.has_body(entry.name)) << entry.name;
}

TEST_F(DispatcherTest, BootstrapStatusHasItsFourKeysInOrder) {
    const Answer answer = call(dispatcher, "bootstrap_status", "{}");
    ASSERT_TRUE(answer.ok);
    // The check relies on json::Json keeping keys in the order of the text. A type that sorts them
    // would give app, message, phase, transport.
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
    // Preset to the opposite of what is expected, so the test passes only if call really writes
    // the flag.
    bool returned_first = true;
    call(dispatcher, "bootstrap_status", "{}", &returned_first);
    EXPECT_FALSE(returned_first);
}

TEST_F(DispatcherTest, AsynchronousDecodeErrorsArriveAfterTheCallReturned) {
    bool returned_first = false;
    const Answer answer = call(dispatcher, "start_callback_server", "{}", &returned_first);
    // Decoding happens inside the coroutine, so even a refusal comes after dispatch has returned.
    EXPECT_TRUE(returned_first);
    EXPECT_EQ(answer.text, "command start_callback_server missing required key replySecret");
    // A refused command must be counted out like an answered one.
    EXPECT_EQ(dispatcher.in_flight(), 0);
}

// An operation whose own completion handler throws (as Beast's reader did
// when a peer announced a body of 10^15 bytes) makes the runtime drop the
// task: its frames are destroyed without resuming. The command is still
// answered, and the runtime takes the next command.
TEST(DispatcherTaskEnd, ATaskDroppedByTheRuntimeStillAnswersItsCommand) {
    // Built by hand in the fixture's order, because the registry needs one more body before the
    // dispatcher takes it over.
    testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{2};
    AppHandle app{events, main_thread, runtime.io()};
    CommandRegistry registry = echo_registry();
    registry.add_async("test_hermes_health", [](CallArgs, AppHandle&) -> boost::asio::awaitable<CommandResult> {
        auto throwing_operation = [](auto handler) {
            // Taken before the handler is moved into the posted function below.
            auto executor = boost::asio::get_associated_executor(handler);
            // The exception leaves a posted function, not the coroutine, so no frame can catch it.
            // The handler is the only thing that could resume the coroutine, and it is destroyed
            // uncalled together with this function.
            boost::asio::post(executor, [handler = std::move(handler)]() mutable { throw std::bad_alloc(); });
        };
        // Turns the lambda into an operation that can be awaited. The signature void() means that
        // it would complete without a value.
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(throwing_operation,
                                                                                           boost::asio::use_awaitable);
        // Not reached: the frame is destroyed while it is suspended at the co_await above.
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

// A body that waits until the test lets it go, as a call to a hung service does.
class HeldBody {
public:
    // The body's last copy goes once the lane is done with its run.
    SyncBody body(std::string answer) {
        // All copies of the body share one Notice. Its destructor runs when the last copy goes and
        // fulfils gone_, which tells the test that no captured pointer to this object is left.
        return [this, answer, last_copy = std::make_shared<Notice>(gone_)](const CallArgs&, AppHandle&) -> CommandResult {
            // A promise can be fulfilled only once, so one HeldBody serves a single run of a
            // single command.
            entered_.set_value();
            released_.wait();
            return json::RawJson{json::quote(answer)};
        };
    }
    // The bound turns a body that never starts into a failed check instead of a test that hangs.
    bool entered_within_a_while() { return entered_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
    // A failed test still lets its body return before the body's captures go.
    ~HeldBody() {
        // A second set_value would throw, so a body that the test has already released is not
        // released again.
        if (!released) release();
        // The body uses members of this object, so they must not go while a copy of it may still
        // run.
        static_cast<void>(gone_within_a_while());
    }
    void release() {
        released = true;
        release_.set_value();
    }
    bool gone_within_a_while() { return gone_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

private:
    struct Notice {
        explicit Notice(std::promise<void>& promise) : promise(promise) {}
        ~Notice() { promise.set_value(); }
        std::promise<void>& promise;
    };
    bool released = false;
    std::promise<void> gone_;
    // Members are initialised in the order of their declaration, so each promise has to stand
    // before the future taken from it.
    std::future<void> gone_future_ = gone_.get_future();
    std::promise<void> entered_;
    std::future<void> entered_future_ = entered_.get_future();
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// Where the body ran and where its answer arrived.
struct Trace {
    // Lane threads append under this mutex, and the tests take it before they read the lists.
    std::mutex mutex;
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
};

SyncBody traced(Trace& trace, std::string name) {
    // The trace is captured by reference and must outlive each dispatcher that holds the body. The
    // name is copied.
    return [&trace, name](const CallArgs&, AppHandle&) -> CommandResult {
        std::lock_guard lock(trace.mutex);
        trace.ran.push_back(name);
        trace.threads.push_back(std::this_thread::get_id());
        return json::RawJson{json::quote(name)};
    };
}

class LaneTest : public ::testing::Test {
protected:
    // Turns the main loop until `done` holds, with an outer bound only.
    template <class Done>
    bool turn_until(Done done) {
        // Each turn is made without blocking, so the loop also notices conditions that no main
        // loop event announces, such as a thread having ended. The steady clock keeps the bound
        // free of changes to the system time.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < give_up) g_main_context_iteration(nullptr, FALSE);
        // Asked once more, so a condition that came true just at the deadline still counts.
        return done();
    }
    void dispatch(Dispatcher& dispatcher, const std::string& command, std::vector<std::string>& answers) {
        // Every reply checks that it runs on the main thread, and that is also why the answers
        // need no lock.
        dispatcher.dispatch(command, json::Value::object(), [&answers, this](CommandResult result) {
            EXPECT_EQ(std::this_thread::get_id(), main_id);
            answers.push_back(result.ok() ? result.value().text : "error: " + result.error());
        });
    }

    // The fixture is built on the thread that runs the test and turns the main loop.
    const std::thread::id main_id = std::this_thread::get_id();
    testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{1};
    AppHandle app{events, main_thread, runtime.io()};
    // The two settings commands share one lane and run one after the other, while the volume
    // command has a lane to itself. A command not listed here, such as bootstrap_status, runs
    // inline.
    const CommandLanes lanes{{"load_provider_settings", "keyring"},
                             {"save_provider_settings", "keyring"},
                             {"get_system_input_volume", "volume"}};
};

TEST_F(LaneTest, ALaneCommandAnswersLaterOnTheMainThreadInTheOrderOfItsLane) {
    Trace trace;
    CommandRegistry registry;
    registry.add_sync("load_provider_settings", traced(trace, "load"));
    registry.add_sync("save_provider_settings", traced(trace, "save"));
    Dispatcher dispatcher(std::move(registry), app, lanes);
    std::vector<std::string> answers;
    // Even numbers load and odd ones save, so the answers must alternate, starting with a load.
    for (int i = 0; i < 20; ++i) dispatch(dispatcher, i % 2 ? "save_provider_settings" : "load_provider_settings", answers);
    EXPECT_TRUE(answers.empty()) << "a lane command answered inside its dispatch";
    // The main loop has not been turned yet, so even a body that has finished still counts as in
    // flight.
    EXPECT_EQ(dispatcher.in_flight(), 20);
    ASSERT_TRUE(turn_until([&] { return answers.size() == 20; }));
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], i % 2 ? "\"save\"" : "\"load\"") << i;
    EXPECT_EQ(dispatcher.in_flight(), 0);
    std::lock_guard lock(trace.mutex);
    for (const auto& id : trace.threads) EXPECT_NE(id, main_id) << "a lane body ran on the main thread";
}

TEST_F(LaneTest, AWaitingLaneHoldsOnlyTheCommandsBehindIt) {
    HeldBody hung;
    Trace trace;
    CommandRegistry registry;
    app::register_bootstrap_status(registry);
    registry.add_sync("load_provider_settings", hung.body("loaded"));
    registry.add_sync("save_provider_settings", traced(trace, "saved"));
    registry.add_sync("get_system_input_volume", traced(trace, "volume"));
    Dispatcher dispatcher(std::move(registry), app, lanes);
    std::vector<std::string> keyring, others;
    dispatch(dispatcher, "load_provider_settings", keyring);
    dispatch(dispatcher, "save_provider_settings", keyring);
    // From here on the load holds the keyring lane, with the save queued behind it.
    ASSERT_TRUE(hung.entered_within_a_while());
    dispatch(dispatcher, "get_system_input_volume", others);
    dispatch(dispatcher, "bootstrap_status", others);
    // Both answers have to come while the keyring lane is still held.
    ASSERT_TRUE(turn_until([&] { return others.size() == 2; }));
    // The inline command answered inside its dispatch, the other lane's before it.
    EXPECT_EQ(others[0].substr(0, 7), "{\"app\":");
    EXPECT_EQ(others[1], "\"volume\"");
    EXPECT_TRUE(keyring.empty()) << "the save ran before the load it follows";

    hung.release();
    // Letting the load go frees the lane, so the save runs next and its answer comes second.
    ASSERT_TRUE(turn_until([&] { return keyring.size() == 2; }));
    EXPECT_EQ(keyring, (std::vector<std::string>{"\"loaded\"", "\"saved\""}));
}

// Threads of this process now.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST_F(LaneTest, ShuttingDownWithALaneStillWaitingLetsItGoAndAnswersNothing) {
    // The fixture is complete and the dispatcher does not exist yet, so a higher count later on
    // means a lane's thread.
    const std::size_t threads_before = thread_count();
    HeldBody hung;
    Trace trace;
    CommandRegistry registry;
    registry.add_sync("load_provider_settings", hung.body("late"));
    registry.add_sync("save_provider_settings", traced(trace, "never"));
    // Held by pointer so that it can be destroyed in mid-test, while the lane's body is still
    // waiting.
    auto dispatcher = std::make_unique<Dispatcher>(std::move(registry), app, lanes);
    std::vector<std::string> answers;
    dispatch(*dispatcher, "load_provider_settings", answers);
    ASSERT_TRUE(hung.entered_within_a_while());
    // The reply handler below takes over the only strong reference, so the weak pointer expires
    // exactly when the queued reply is destroyed.
    auto queued = std::make_shared<int>(0);
    std::weak_ptr<int> queued_reply = queued;
    dispatcher->dispatch("save_provider_settings", json::Value::object(),
                         [queued = std::move(queued), &answers](CommandResult) { answers.push_back("save"); });

    // The body is still held and there is no time to wait, so the lane cannot settle and the
    // result is false.
    EXPECT_FALSE(dispatcher->shut_down(std::chrono::milliseconds(0))) << "the waiting lane was not let go of";
    EXPECT_TRUE(queued_reply.expired()) << "the command behind it was kept";
    EXPECT_FALSE(dispatcher->shut_down()) << "a second shut-down answers as the first";
    // The dispatcher goes while its lane is inside the body, so the lane's thread must not need it
    // afterwards.
    dispatcher.reset();

    // The body returns after the end: its answer goes nowhere, nothing else
    // runs, and the lane's thread ends on its own.
    hung.release();
    ASSERT_TRUE(hung.gone_within_a_while());
    ASSERT_TRUE(turn_until([&] { return thread_count() == threads_before; }));
    // Runs whatever is still pending on the main loop, so that an answer posted late would show up
    // in the check below.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_TRUE(answers.empty());
    std::lock_guard lock(trace.mutex);
    // Only the save is traced, so an empty list means that the queued command never ran.
    EXPECT_TRUE(trace.ran.empty());
}

TEST_F(LaneTest, ShuttingDownIdleLanesSettles) {
    Trace trace;
    CommandRegistry registry;
    registry.add_sync("get_system_input_volume", traced(trace, "volume"));
    Dispatcher dispatcher(std::move(registry), app, lanes);
    std::vector<std::string> answers;
    dispatch(dispatcher, "get_system_input_volume", answers);
    ASSERT_TRUE(turn_until([&] { return answers.size() == 1; }));
    // The body has already answered, so the lane is idle and can end within the bound, which is
    // what true stands for.
    EXPECT_TRUE(dispatcher.shut_down(std::chrono::seconds(60)));
    dispatch(dispatcher, "get_system_input_volume", answers);
    EXPECT_EQ(answers.size(), 1u) << "a lane took a command after the shut-down";
}

// The orders the page relies on stay within one lane, and what a hung start
// would hold is only what must follow it.
TEST(CommandLaneTable, NamesSynchronousCommandsAndKeepsOrderedPairsTogether) {
    // The table depends on the portal flag, so each rule is checked for both values.
    for (const bool portal : {false, true}) {
        const CommandLanes lanes = app::command_lanes(portal);
        for (const auto& row : lanes) {
            const std::string& command = row.first;
            const auto& table = command_table();
            EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const CommandEntry& entry) {
                return entry.name == command && entry.mode == CommandMode::sync;
            })) << command;
        }
        // at() throws for a command without a lane, so these lines check that the commands are
        // listed as well as how they are grouped.
        EXPECT_EQ(lanes.at("load_provider_settings"), lanes.at("save_provider_settings"));
        EXPECT_EQ(lanes.at("start_listening"), lanes.at("stop_listening"));
        EXPECT_EQ(lanes.at("push_to_talk"), lanes.at("get_captured_audio"));
        EXPECT_NE(lanes.at("push_to_talk"), lanes.at("start_listening"));
        EXPECT_NE(lanes.at("get_desktop_session_token"), lanes.at("load_provider_settings"));
        EXPECT_NE(lanes.at("get_recent_audio_level"), lanes.at("start_listening"));
        // Has no lane in either case, so it is answered inline.
        EXPECT_EQ(lanes.count("get_callback_server_status"), 0u);
        // The shortcut registration gets a lane only when the portal is used.
        EXPECT_EQ(lanes.count("register_push_to_talk_shortcut"), portal ? 1u : 0u);
    }
}

TEST(CommandTable, HasFiftyTwoCommandsTwentyNineOfThemSynchronous) {
    const auto& table = command_table();
    // Stops the test on a wrong size, since the split by position below would then mean little.
    ASSERT_EQ(table.size(), 52u);
    // Position decides the mode: index 28 is the last synchronous command and 29 the first
    // asynchronous one. A new command has to be put in its own part of the table, and the numbers
    // here changed with it.
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(table[i].mode, i < 29 ? CommandMode::sync : CommandMode::async) << table[i].name;
}

TEST(CommandRegistryTest, RefusesBodiesOutsideTheTableOrInTheWrongMode) {
    CommandRegistry registry;
    auto body = [](const CallArgs&, AppHandle&) -> CommandResult { return json::raw_null(); };
    // The first name is not in the table at all. The second is there as an asynchronous command,
    // so a synchronous body does not fit it.
    EXPECT_THROW(registry.add_sync("open_devtools", body), std::logic_error);
    EXPECT_THROW(registry.add_sync("send_hermes_test_turn", body), std::logic_error);
}

TEST(JsonOutput, ReplacesInvalidUtf8InsteadOfThrowing) {
    // The byte FF never occurs in UTF-8. It comes out as EF BF BD, the encoding of the replacement
    // character U+FFFD, and its neighbours are kept.
    const json::Json value{{"text", std::string("a\xFFz")}};
    EXPECT_EQ(json::dump(value), "{\"text\":\"a\xEF\xBF\xBDz\"}");
}

}  // namespace
}  // namespace orvane
