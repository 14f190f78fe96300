#pragma once
// The agent's setup as the page sees it: one record of what is installed,
// configured and reachable with its verdict, and the automatic repair that
// enables the webhook platform, creates and points the "orvane"
// subscription at the callback server and starts the gateway.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hermes/tool.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::hermes::client {

struct HermesAgentSetupStatus {
    bool cli_available = false;
    std::optional<std::string> cli_path;
    std::string base_url;
    bool gateway_reachable = false;
    std::optional<std::uint16_t> gateway_status;
    std::string gateway_message;
    bool subscription_configured = false;
    bool callback_configured = false;
    bool hermes_secret_configured = false;
    bool reply_secret_configured = false;
    std::optional<std::string> callback_url;
    std::string message;
    std::string detail;
};
json::Json to_json(const HermesAgentSetupStatus& status);

struct HermesAutoConfigureRequest {
    std::string callback_url;
    std::string reply_secret;
};
Result<HermesAutoConfigureRequest> read_auto_configure_request(const json::Value& value);

// How the gateway's start is watched; tests shorten it.
struct GatewayStartTimings {
    std::chrono::milliseconds interval{300};
    int attempts = 10;
};

// Nothing when the gateway answers already; otherwise starts it through
// the tool and says whether it came up.
boost::asio::awaitable<Result<std::optional<std::string>>> ensure_hermes_gateway_started(
    GatewayStartTimings timings = {});

// Runs that may write the agent's files (the automatic configuration, and
// the tool's set-model, add-oauth and reset-auth) take turns behind one
// first-come first-served lock; the tool edits the same config file for
// each, so two of them at once could lose one's change. Reads stay free.
// The waiting coroutine holds no thread.
class AgentFilesTurn {
public:
    AgentFilesTurn(const AgentFilesTurn&) = delete;
    AgentFilesTurn& operator=(const AgentFilesTurn&) = delete;
    ~AgentFilesTurn();
    // Waits for the turn; it ends when the returned object goes.
    static boost::asio::awaitable<std::unique_ptr<AgentFilesTurn>> take();

private:
    AgentFilesTurn() = default;
};

boost::asio::awaitable<Result<HermesAgentSetupStatus>> detect_hermes_agent_setup();
// Calls run one after another, so two of them never interleave their
// reads and writes of the agent's files.
boost::asio::awaitable<Result<std::string>> auto_configure_hermes_agent(HermesAutoConfigureRequest request,
                                                                        GatewayStartTimings timings = {},
                                                                        ToolDeadlines deadlines = {});

}  // namespace orvane::hermes::client
