/*
 * Turns the text that the Hermes tool prints about its model sign-in into one status record, and
 * runs the tool for the actions that query or change that sign-in. A status run goes through
 * get_hermes_model_auth_status to model_auth_status_from_report, which reads the model and
 * provider first and then looks for a line that tells how the provider stands. Actions go through
 * run_hermes_model_auth_action, which checks the fields it needs before it starts the tool.
 * Nothing is kept between calls, so the caller has to keep writing actions apart, with
 * model_auth_action_writes to tell which those are.
 */
#include "hermes/model_auth.hpp"

#include <vector>

#include <glib.h>

#include "lib/record.hpp"
#include "lib/text.hpp"

namespace orvane::hermes::client {

namespace {

constexpr std::string_view check_mark = "\u2713";
constexpr std::string_view ballot_x = "\u2717";

// Lowered in the Unicode sense; the report is decoded, so it is valid UTF-8.
std::string unicode_lower(std::string_view text) {
    // The length goes along because a string_view need not end in a NUL; GLib allocates the
    // result, which is copied and then released with g_free.
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string result(lowered);
    g_free(lowered);
    return result;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Both sides are lowered, so provider "alpha" finds "  Alpha ✓ logged in". The first line that
// starts with the name wins and comes back trimmed but in its own case, fit to be shown.
std::optional<std::string> provider_line(std::string_view report, const std::string& provider) {
    const std::string wanted = unicode_lower(provider);
    for (auto line : text::lines(report)) {
        const auto trimmed = text::trim(line);
        if (unicode_lower(trimmed).starts_with(wanted)) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> error_line(std::string_view report) {
    for (auto line : text::lines(report)) {
        const auto trimmed = text::trim(line);
        if ((trimmed.size() >= 6 && trimmed.starts_with("Error:")) || contains(trimmed, "refresh token") ||
            contains(trimmed, "not logged in"))
            return std::string(trimmed);
    }
    return std::nullopt;
}

// Lowering lets "Expired" match the lower-case words; the ballot mark has no case, so it can be
// looked for in the same lowered text.
bool reports_problem(const std::string& line) {
    const std::string lowered = unicode_lower(line);
    for (std::string_view word : {"not logged in", "not configured", "expired", "refresh token"})
        if (contains(lowered, word)) return true;
    return contains(lowered, ballot_x);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that held the mark would not
    // be replaced again. An empty "from" would match for ever; both callers pass a fixed,
    // non-empty mark.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Needs provider and model to be set, since both are dereferenced unchecked; the callers test
// "both" first.
void mark_ready(HermesModelAuthStatus& status) {
    status.message = *status.provider + " is ready with " + *status.model + ".";
    status.configured = true;
    status.needs_auth = false;
}

// The required field trimmed; an option-like value would be read by the
// tool as a flag ("--help" exits 0 and would pass as success).
Result<std::string> required_field(const std::optional<std::string>& value, const std::string& field) {
    const std::string trimmed = value ? text::trimmed(*value) : std::string();
    if (trimmed.empty()) return fail(field + " is required");
    // Tested after trimming, so "  --help" is refused as well.
    if (trimmed.starts_with('-')) return fail(field + " cannot start with \"-\"");
    return trimmed;
}

}  // namespace

json::Json to_json(const HermesModelAuthStatus& status) {
    // clang-format off
    return json::Json{
        {"available", status.available}, {"configured", status.configured}, {"needsAuth", status.needs_auth},
        {"model", json::or_null(status.model)}, {"provider", json::or_null(status.provider)},
        {"message", status.message},     {"detail", status.detail},
    };
    // clang-format on
}

Result<HermesCliActionRequest> read_cli_action_request(const json::Value& value) {
    using R = HermesCliActionRequest;
    return json::read_record<R>(value, "HermesCliActionRequest",
                                {
                                    json::field("action", &R::action),
                                    json::field("provider", &R::provider),
                                    json::field("model", &R::model),
                                });
}

std::optional<std::string> status_field(std::string_view report, std::string_view name) {
    for (auto line : text::lines(report)) {
        const auto trimmed = text::trim(line);
        // The colon must follow the name at once: for "Model", the line "Models: 3" is passed
        // over. The prefix test comes first and keeps substr within range; a bare "Model" yields
        // an empty piece there and is skipped too.
        if (!trimmed.starts_with(name) || trimmed.substr(name.size(), 1) != ":") continue;
        const auto value = text::trim(trimmed.substr(name.size() + 1));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::string clean_status_text(std::string_view text) {
    std::string cleaned(text);
    replace_all(cleaned, check_mark, "ready");
    replace_all(cleaned, ballot_x, "needs setup");
    return cleaned;
}

HermesModelAuthStatus model_auth_status_from_report(bool exited_zero, std::string_view stdout_text,
                                                    std::string_view stderr_text) {
    const std::string out = text::decode_utf8_lossy(stdout_text);
    HermesModelAuthStatus status;
    // Standard error stands in only when standard output is blank; the fields below are read from
    // standard output alone.
    status.detail = text::is_blank(out) ? text::decode_utf8_lossy(stderr_text) : out;
    // A failed run is not searched for fields: model and provider stay empty and the message is
    // the start of the detail.
    if (!exited_zero) {
        status.needs_auth = true;
        status.message = text::first_scalars(status.detail, 500);
        return status;
    }
    status.model = status_field(out, "Model");
    status.provider = status_field(out, "Provider");
    const bool both = status.model && status.provider;
    if (status.provider) {
        if (auto line = provider_line(out, *status.provider)) {
            const bool problem = reports_problem(*line);
            if (both && !problem) {
                mark_ready(status);
            } else {
                // Reached when the line tells of a problem or the model is missing. "Alpha ✗
                // expired" becomes "Alpha needs setup expired" with needs_auth set; a good line
                // without a model leaves both flags false.
                status.message = clean_status_text(*line);
                status.needs_auth = problem;
            }
            return status;
        }
    }
    // The whole report is searched for an error only when no line was found for the provider, so
    // that line outranks errors elsewhere.
    const auto error = error_line(out);
    if (both && !error) {
        mark_ready(status);
    } else if (error) {
        status.message = clean_status_text(*error);
        status.needs_auth = true;
    } else {
        status.message = "Hermes model authentication needs setup.";
    }
    return status;
}

// A new action that writes must be named here as well as in run_hermes_model_auth_action, or it
// would run without waiting for its turn.
bool model_auth_action_writes(std::string_view action) {
    return action == "set-model" || action == "add-oauth" || action == "reset-auth";
}

Result<HermesModelAuthStatus> get_hermes_model_auth_status(const ToolDeadlines& deadlines, std::stop_token stop) {
    auto outcome = run_hermes_tool({"status"}, deadlines.command, std::move(stop));
    if (!outcome.ok()) {
        // A missing tool keeps its own failure kind, so callers can still tell it from a run that
        // went wrong.
        if (outcome.error_kind() == FailureKind::not_found) return outcome.failure();
        return fail("failed to run Hermes status: " + outcome.error());
    }
    return model_auth_status_from_report(outcome->success(), outcome->stdout_text, outcome->stderr_text);
}

Result<std::string> run_hermes_model_auth_action(const HermesCliActionRequest& request, const ToolDeadlines& deadlines,
                                                 std::stop_token stop) {
    const std::string& action = request.action;
    if (action == "status") return run_hermes_command({"status"}, deadlines.command, stop);
    if (action == "set-model") {
        ORVANE_TRY(provider, required_field(request.provider, "provider"));
        // Both fields are checked before the first command, so a missing model cannot leave just
        // the provider changed.
        ORVANE_TRY(model, required_field(request.model, "model"));
        ORVANE_TRY_STATUS(run_hermes_command({"config", "set", "model.provider", provider}, deadlines.command, stop));
        ORVANE_TRY_STATUS(run_hermes_command({"config", "set", "model.default", model}, deadlines.command, stop));
        return "Hermes model set to " + provider + " / " + model + ".";
    }
    if (action == "add-oauth") {
        ORVANE_TRY(provider, required_field(request.provider, "provider"));
        // Signing in waits for a person, hence a deadline of its own.
        return run_hermes_command({"auth", "add", provider, "--type", "oauth"}, deadlines.sign_in, stop);
    }
    if (action == "reset-auth") {
        ORVANE_TRY(provider, required_field(request.provider, "provider"));
        return run_hermes_command({"auth", "reset", provider}, deadlines.command, stop);
    }
    if (action == "auth-status") {
        ORVANE_TRY(provider, required_field(request.provider, "provider"));
        return run_hermes_command({"auth", "status", provider}, deadlines.command, stop);
    }
    return fail("unknown Hermes auth action");
}

}  // namespace orvane::hermes::client
