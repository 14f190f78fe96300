#pragma once
// The agent's model sign-in: its status report read into one record, and
// the few tool actions that choose a model and sign in to its provider.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "hermes/tool.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::hermes::client {

struct HermesModelAuthStatus {
    bool available = true;
    bool configured = false;
    bool needs_auth = false;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::string message;
    std::string detail;
};
json::Json to_json(const HermesModelAuthStatus& status);

struct HermesCliActionRequest {
    std::string action;
    std::optional<std::string> provider;
    std::optional<std::string> model;
};
Result<HermesCliActionRequest> read_cli_action_request(const json::Value& value);

// The value of the first "<name>:" line that has one.
std::optional<std::string> status_field(std::string_view report, std::string_view name);
// U+2713 becomes "ready", U+2717 "needs setup".
std::string clean_status_text(std::string_view text);

// The record for a finished status run (exit code, both streams).
HermesModelAuthStatus model_auth_status_from_report(bool exited_zero, std::string_view stdout_text,
                                                    std::string_view stderr_text);

// Whether the action may change the agent's files (set-model, add-oauth,
// reset-auth), so that it takes its turn with the others that do.
bool model_auth_action_writes(std::string_view action);

// A stop ends the tool's run (see run_hermes_tool).
Result<HermesModelAuthStatus> get_hermes_model_auth_status(const ToolDeadlines& deadlines = {},
                                                           std::stop_token stop = {});
Result<std::string> run_hermes_model_auth_action(const HermesCliActionRequest& request,
                                                 const ToolDeadlines& deadlines = {}, std::stop_token stop = {});

}  // namespace orvane::hermes::client
