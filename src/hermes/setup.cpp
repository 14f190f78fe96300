/*
 * Finds out how far the Hermes agent is set up, and sets up what is missing: the webhook platform,
 * the orvane subscription, its callback and a running gateway. detect_hermes_agent_setup gathers
 * the facts into one status and lets verdict choose the sentence to show, while
 * auto_configure_hermes_agent makes the changes in order and reports each as a sentence. Changes
 * to the agent's files are made under an AgentFilesTurn, which holds one process-wide queue lock
 * for as long as it lives. Work that may block goes to a thread of its own, so the coroutines do
 * not hold up their executor.
 */
#include "hermes/setup.hpp"

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "hermes/agent_files.hpp"
#include "lib/blocking.hpp"
#include "hermes/client.hpp"
#include "lib/record.hpp"
#include "lib/text.hpp"
#include "secrets/hermes_subscription.hpp"

namespace orvane::hermes::client {

namespace asio = boost::asio;

namespace {

// A first-come first-served lock that coroutines wait for without holding a thread.
class AsyncQueueLock {
public:
    asio::awaitable<void> acquire() {
        auto executor = co_await asio::this_coro::executor;
        auto enter = [this, executor](auto handler) {
            // The handler can only be moved, while std::function needs something it can copy; the
            // shared pointer bridges the two.
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            // Posting means the handler never runs inside this call, which matters because
            // resume() is called below with the mutex held. Each waiter goes on upon its own
            // executor.
            auto resume = [executor, waiting] { asio::post(executor, [waiting] { std::move (*waiting)(); }); };
            std::lock_guard lock(mutex_);
            if (!busy_) {
                busy_ = true;
                resume();
            } else {
                waiting_.push_back(std::move(resume));
            }
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(enter), asio::use_awaitable);
    }
    void release() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                busy_ = false;
                return;
            }
            // busy_ stays true while the lock passes to the oldest waiter, so a newcomer cannot
            // slip in between. Example: A holds, B and C wait; A's release wakes B, B's wakes C,
            // and C's finds the queue empty and clears busy_.
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Called after the mutex is let go, so it is not held while the waiter is being posted.
        next();
    }

private:
    // Guards busy_ and waiting_ for a few steps at a time; it is not held while a coroutine waits.
    std::mutex mutex_;
    bool busy_ = false;
    std::deque<std::function<void()>> waiting_;
};

// One lock for the whole process, made on first use, so turns taken by different commands exclude
// each other.
AsyncQueueLock& agent_files_lock() {
    static AsyncQueueLock lock;
    return lock;
}

// For showing only: bytes that are not valid UTF-8 are replaced, so the result may no longer name
// the file.
std::string display_path(const std::string& bytes) { return text::decode_utf8_lossy(bytes); }

void describe_subscription(const std::optional<json::Value>& subscription, HermesAgentSetupStatus& status) {
    // The entry counts as present whatever its type; if it is not an object, the fields below keep
    // their defaults.
    status.subscription_configured = subscription.has_value();
    if (!subscription || !subscription->is_object()) return;
    const auto secrets = secrets::read_subscription_secrets(*subscription);
    status.hermes_secret_configured = secrets.turn_secret.has_value();
    status.reply_secret_configured = secrets.reply_secret.has_value();
    auto extra = subscription->find("deliver_extra");
    if (extra != subscription->end() && extra->is_object()) {
        auto url = extra->find("url");
        if (url != extra->end() && url->is_string() && !text::is_blank(url->get_ref<const std::string&>()))
            status.callback_url = text::trimmed(url->get_ref<const std::string&>());
    }
    // Takes both the address and the reply secret. With an address alone, callback_url is still
    // shown but the callback counts as not configured.
    status.callback_configured = status.callback_url.has_value() && status.reply_secret_configured;
}

// After the all-ready case, the checks name one gap at a time in the order it has to be closed:
// the tool, the subscription, the platform, then the callback. With the platform disabled and no
// callback, the platform is named.
std::string verdict(const HermesAgentSetupStatus& status, bool platform_enabled) {
    if (status.cli_available && status.gateway_reachable && status.subscription_configured && platform_enabled &&
        status.hermes_secret_configured && status.callback_configured)
        return "Hermes Agent is ready for Hey Orvane.";
    if (!status.cli_available) return std::string(hermes_not_found_text);
    if (!status.subscription_configured)
        return "Hermes CLI is installed, but the orvane webhook subscription is missing.";
    if (!platform_enabled) return "Hermes orvane webhook exists, but the Hermes webhook platform is disabled.";
    if (status.gateway_reachable && status.callback_configured) return status.gateway_message;
    if (status.callback_configured) return "Hermes Agent setup is configured. Start the Hermes gateway to send turns.";
    return "Hermes orvane webhook exists, but callback delivery needs configuration.";
}

// Waits on a timer, so other work on the executor goes on meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Success means that the start command was launched, not that the gateway answers;
// ensure_hermes_gateway_started probes for that.
Status start_gateway_process() {
    ORVANE_TRY(command, hermes_command());
    command.argv.push_back("gateway");
    command.argv.push_back("start");
    // Its own session with null streams: our standard input may be a
    // command stream, and the gateway is meant to outlive us.
    if (auto started = process::spawn_detached(command.argv, command.options); !started.ok())
        return fail("failed to start Hermes gateway: " + started.error());
    return success();
}

}  // namespace

AgentFilesTurn::~AgentFilesTurn() { agent_files_lock().release(); }

asio::awaitable<std::unique_ptr<AgentFilesTurn>> AgentFilesTurn::take() {
    // The lock comes first: the destructor releases it, so a turn must not exist before the lock
    // is held.
    co_await agent_files_lock().acquire();
    co_return std::unique_ptr<AgentFilesTurn>(new AgentFilesTurn());
}

json::Json to_json(const HermesAgentSetupStatus& status) {
    // Of the two secrets, only whether they are configured is written out.
    return json::Json{
        {"cliAvailable", status.cli_available},
        {"cliPath", json::or_null(status.cli_path)},
        {"baseUrl", status.base_url},
        {"gatewayReachable", status.gateway_reachable},
        {"gatewayStatus", json::or_null(status.gateway_status)},
        {"gatewayMessage", status.gateway_message},
        {"subscriptionConfigured", status.subscription_configured},
        {"callbackConfigured", status.callback_configured},
        {"hermesSecretConfigured", status.hermes_secret_configured},
        {"replySecretConfigured", status.reply_secret_configured},
        {"callbackUrl", json::or_null(status.callback_url)},
        {"message", status.message},
        {"detail", status.detail},
    };
}

Result<HermesAutoConfigureRequest> read_auto_configure_request(const json::Value& value) {
    using R = HermesAutoConfigureRequest;
    return json::read_record<R>(value, "HermesAutoConfigureRequest",
                                {
                                    json::field("callbackUrl", &R::callback_url),
                                    json::field("replySecret", &R::reply_secret),
                                });
}

// Gives an empty value when the gateway already answers and a sentence when it had to be started.
// Only a failed start is a failure; a gateway that is still silent after the last probe gives the
// warming-up sentence.
asio::awaitable<Result<std::optional<std::string>>> ensure_hermes_gateway_started(GatewayStartTimings timings) {
    if (co_await hermes_gateway_is_reachable()) co_return std::optional<std::string>{};
    auto start = [] { return start_gateway_process(); };
    auto started = co_await on_own_thread(std::move(start));
    if (!started.ok()) co_return started.failure();
    for (int attempt = 0; attempt < timings.attempts; ++attempt) {
        // The pause precedes each probe: 3 attempts at 500 ms wait 1.5 s in all, besides the
        // probes themselves.
        co_await pause(timings.interval);
        if (co_await hermes_gateway_is_reachable())
            co_return std::optional<std::string>{"Started Hermes gateway because the health endpoint was unreachable."};
    }
    co_return std::optional<std::string>{
        "Started Hermes gateway because the health endpoint was unreachable; it may still be warming up."};
}

asio::awaitable<Result<HermesAgentSetupStatus>> detect_hermes_agent_setup() {
    HermesAgentSetupStatus status;
    // Awaited values get names of their own (see on_own_thread).
    auto look_up = [] { return resolve_hermes_executable(); };
    auto tool = co_await on_own_thread(std::move(look_up));
    if (tool) status.cli_path = display_path(*tool);
    status.cli_available = status.cli_path.has_value();
    // Failing to read the agent's files ends the detection, whereas an unreachable gateway further
    // down is just recorded in the status.
    ORVANE_CO_TRY(subscription, load_orvane_webhook_subscription());
    ORVANE_CO_TRY(platform_enabled, hermes_webhook_platform_configured());
    auto base_url = co_await discover_hermes_base_url(std::nullopt);
    // Copied here because the request below takes the string over.
    status.base_url = base_url;

    HermesHealthRequest health_request{std::move(base_url)};
    auto health = co_await test_hermes_health(std::move(health_request));
    if (health.ok()) {
        status.gateway_status = health->status;
        // Only a 200 counts as reachable. A 503 still records its status, with the response
        // preview as the message.
        status.gateway_reachable = health->status == 200;
        status.gateway_message = status.gateway_reachable ? "Hermes gateway is reachable." : health->response_preview;
    } else {
        status.gateway_message = health.error();
    }
    // Has to come before verdict, which reads the fields filled in here.
    describe_subscription(subscription, status);
    status.message = verdict(status, platform_enabled);
    ORVANE_CO_TRY(path, webhook_subscriptions_path());
    status.detail = display_path(path.string());
    co_return status;
}

asio::awaitable<Result<std::string>> auto_configure_hermes_agent(HermesAutoConfigureRequest request,
                                                                 GatewayStartTimings timings, ToolDeadlines deadlines) {
    const std::string callback_url = text::trimmed(request.callback_url);
    // Both values are checked before the turn is taken, so a bad request neither waits nor changes
    // a file.
    if (callback_url.empty()) co_return fail("callback_url is required");
    const std::string reply_secret = text::trimmed(request.reply_secret);
    if (reply_secret.empty()) co_return fail("reply_secret is required");

    // Held to the end of the coroutine, the gateway's start included. The lock does not know its
    // holder, so code called from here must not take a turn again: it would wait for itself.
    auto turn = co_await AgentFilesTurn::take();

    std::vector<std::string> messages;
    ORVANE_CO_TRY(enabled, ensure_hermes_webhook_platform_enabled());
    if (enabled) messages.push_back("Enabled the Hermes webhook platform.");

    ORVANE_CO_TRY(subscription, load_orvane_webhook_subscription());
    // Created only when missing, so running the set-up again goes straight to the callback.
    if (!subscription) {
        std::vector<std::string> subscribe = {"webhook",
                                              "subscribe",
                                              "orvane",
                                              "--description",
                                              "Hey Orvane realtime voice chat app webhook route",
                                              "--deliver",
                                              "http_callback",
                                              "--prompt",
                                              default_orvane_prompt()};
        // Copies the arguments and the deadline, as the lambda runs on another thread.
        auto run_subscribe = [subscribe, deadline = deadlines.command](std::stop_token stop) {
            return run_hermes_command(subscribe, deadline, stop);
        };
        auto created = co_await on_own_thread(std::move(run_subscribe));
        if (!created.ok()) co_return created.failure();
        messages.push_back("Created Hermes orvane webhook subscription.");
    }
    // Done whether or not the subscription is new, so a changed address or secret gets written as
    // well.
    if (auto updated = upsert_orvane_webhook_callback(callback_url, reply_secret); !updated.ok())
        co_return updated.failure();
    messages.push_back("Configured Hermes callback delivery for Hey Orvane.");

    // Comes after the file changes, so a gateway started here finds them in place.
    ORVANE_CO_TRY(started, co_await ensure_hermes_gateway_started(timings));
    if (started) messages.push_back(*started);

    const std::string base = co_await discover_hermes_base_url(std::nullopt);
    if (base != default_base_url) messages.push_back("Detected Hermes gateway at " + base + ".");

    std::string joined;
    // The space is added only once there is text: "A." and "B." give "A. B.".
    for (const auto& message : messages) joined += (joined.empty() ? "" : " ") + message;
    co_return joined;
}

}  // namespace orvane::hermes::client
