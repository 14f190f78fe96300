#pragma once
// Runs dispatcher calls to their answer by turning the GLib main loop, the
// way the shell does.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "lib/command.hpp"
#include "tests/support/recording_events.hpp"

namespace orvane::testing {

struct Answer {
    bool ok = false;
    std::string text;  // the JSON value, or the error string
};

inline Answer call(Dispatcher& dispatcher, const std::string& command, const std::string& args_json,
                   bool* returned_before_answer = nullptr) {
    std::optional<Answer> answer;
    dispatcher.dispatch(command, json::Value::parse(args_json), [&](CommandResult result) {
        answer = result.ok() ? Answer{true, result.value().text} : Answer{false, result.error()};
    });
    if (returned_before_answer) *returned_before_answer = !answer.has_value();
    // An outer bound only: the answer ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answer && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return answer.value_or(Answer{false, "<no answer>"});
}

}  // namespace orvane::testing
