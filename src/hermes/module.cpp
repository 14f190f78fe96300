/*
 * Connects the command names that the window calls to the Hermes functions behind them. Each
 * handler reads its arguments, calls into the callback or client code and turns the result into
 * JSON; a failure at one of these steps ends the handler and becomes the command's result. The
 * callback commands share one CallbackServerState, looked up through the app, so manage_state has
 * to run before they are called. Model sign-in work runs on a thread of its own, and the actions
 * that write also hold the agent files' turn while they run.
 */
#include "hermes/module.hpp"

#include "hermes/callback.hpp"
#include "lib/blocking.hpp"
#include "hermes/client.hpp"
#include "hermes/model_auth.hpp"
#include "hermes/setup.hpp"

namespace orvane::hermes {

namespace asio = boost::asio;

void manage_state(ManagedStates& states) { states.manage<callback::CallbackServerState>(); }

namespace {

// Looks up the object that manage_state registered, by its type; the handlers get a reference to
// that shared state, not a copy.
callback::CallbackServerState& callback_state(AppHandle& app) {
    return app.states().get<callback::CallbackServerState>();
}

void register_callback_commands(CommandRegistry& registry) {
    // Asynchronous handlers take CallArgs by value: the coroutine then owns the arguments across
    // its suspensions, where a reference could outlive the caller's object. They capture nothing
    // for a like reason, as captures live in the lambda and not in the coroutine frame.
    registry.add_async("start_callback_server", [](CallArgs call, AppHandle& app) -> asio::awaitable<CommandResult> {
        ORVANE_CO_TRY(secret, required_arg<std::string>(call, "replySecret", json::read_text));
        ORVANE_CO_TRY(port, optional_arg<std::uint16_t>(call, "preferredPort", json::read_integer<std::uint16_t>));
        ORVANE_CO_TRY(info, callback::start_callback_server(app, callback_state(app), secret, port));
        co_return json::raw(callback::to_json(info));
    });
    registry.add_sync("stop_callback_server", [](const CallArgs&, AppHandle& app) -> CommandResult {
        ORVANE_TRY(stopped, callback::stop_callback_server(callback_state(app)));
        return json::raw(json::Json(stopped));
    });
    registry.add_sync("get_callback_server_status", [](const CallArgs&, AppHandle& app) -> CommandResult {
        ORVANE_TRY(info, callback::get_callback_server_status(callback_state(app)));
        // No status is a normal answer here and is sent as null, not as a failure.
        return info ? json::raw(callback::to_json(*info)) : json::raw_null();
    });
    registry.add_sync("get_callback_replies", [](const CallArgs&, AppHandle& app) -> CommandResult {
        ORVANE_TRY(replies, callback::get_callback_replies(callback_state(app)));
        return callback::replies_json(replies);
    });
    registry.add_sync("clear_callback_replies", [](const CallArgs&, AppHandle& app) -> CommandResult {
        ORVANE_TRY_STATUS(callback::clear_callback_replies(callback_state(app)));
        return json::raw_null();
    });
}

void register_client_commands(CommandRegistry& registry) {
    registry.add_async("send_hermes_test_turn", [](CallArgs call, AppHandle&) -> asio::awaitable<CommandResult> {
        // A malformed request ends the command here, before anything is sent; the good one is
        // moved on, as it is not needed again.
        ORVANE_CO_TRY(request, required_arg<client::HermesTurnRequest>(call, "request", client::read_turn_request));
        ORVANE_CO_TRY(result, co_await client::send_hermes_test_turn(std::move(request)));
        co_return json::raw(client::to_json(result));
    });
    registry.add_async("test_hermes_health", [](CallArgs call, AppHandle&) -> asio::awaitable<CommandResult> {
        ORVANE_CO_TRY(request, required_arg<client::HermesHealthRequest>(call, "request", client::read_health_request));
        ORVANE_CO_TRY(result, co_await client::test_hermes_health(std::move(request)));
        co_return json::raw(client::to_json(result));
    });
}

void register_setup_commands(CommandRegistry& registry) {
    registry.add_async("detect_hermes_agent_setup", [](CallArgs, AppHandle&) -> asio::awaitable<CommandResult> {
        ORVANE_CO_TRY(status, co_await client::detect_hermes_agent_setup());
        co_return json::raw(client::to_json(status));
    });
    registry.add_async("auto_configure_hermes_agent", [](CallArgs call, AppHandle&) -> asio::awaitable<CommandResult> {
        ORVANE_CO_TRY(request, required_arg<client::HermesAutoConfigureRequest>(call, "request",
                                                                                client::read_auto_configure_request));
        // Just the request is passed, so the timings and deadlines are the defaults.
        ORVANE_CO_TRY(messages, co_await client::auto_configure_hermes_agent(std::move(request)));
        co_return json::raw(json::Json(messages));
    });
}

// The tool may wait minutes for a browser sign-in, so it runs on a thread
// of its own while the window and the other commands go on; the core's
// shut-down stops it.
void register_model_auth_commands(CommandRegistry& registry) {
    registry.add_async("get_hermes_model_auth_status", [](CallArgs, AppHandle&) -> asio::awaitable<CommandResult> {
        // The empty braces choose the default deadlines; the stop token comes from the thread's
        // runner and is handed down to the tool.
        auto read_status = [](std::stop_token stop) { return client::get_hermes_model_auth_status({}, stop); };
        ORVANE_CO_TRY(status, co_await on_own_thread(std::move(read_status)));
        co_return json::raw(client::to_json(status));
    });
    registry.add_async("run_hermes_model_auth_action", [](CallArgs call, AppHandle&) -> asio::awaitable<CommandResult> {
        ORVANE_CO_TRY(request,
                      required_arg<client::HermesCliActionRequest>(call, "request", client::read_cli_action_request));
        // Declared outside the "if" so that the turn is held until the coroutine ends, on failure
        // too. For a reading action such as "status" it stays null and nothing is waited for.
        std::unique_ptr<client::AgentFilesTurn> turn;
        // The action has to be read before the request is moved into the lambda below.
        if (client::model_auth_action_writes(request.action)) turn = co_await client::AgentFilesTurn::take();
        // The lambda owns the request, since it is used on another thread.
        auto run_action = [request = std::move(request)](std::stop_token stop) {
            return client::run_hermes_model_auth_action(request, {}, stop);
        };
        ORVANE_CO_TRY(text, co_await on_own_thread(std::move(run_action)));
        co_return json::raw(json::Json(text));
    });
}

}  // namespace

void register_commands(CommandRegistry& registry) {
    register_callback_commands(registry);
    register_client_commands(registry);
    register_setup_commands(registry);
    register_model_auth_commands(registry);
}

}  // namespace orvane::hermes
