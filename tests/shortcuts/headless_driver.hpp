#pragma once
// Drives build/orvane-headless through its JSON lines: calls wait for their
// own answer, and events met on the way are kept in order.
#include <deque>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace orvane::testing {

struct Answer {
    bool ok = false;
    nlohmann::ordered_json value;  // the result, or the error text
    // Events written before the answer.
    std::vector<nlohmann::ordered_json> events_before;
};

class HeadlessDriver {
public:
    explicit HeadlessDriver(const EnvironmentChanges& environment = {}) : child_({ORVANE_HEADLESS_PATH}, environment) {}

    Answer call(const std::string& command, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
        const int id = next_id_++;
        child_.write_line(nlohmann::ordered_json{{"id", id}, {"command", command}, {"args", args}}.dump());
        Answer answer;
        while (auto line = child_.read_line()) {
            auto message = nlohmann::ordered_json::parse(*line);
            if (message.contains("event")) {
                answer.events_before.push_back(message);
                events_.push_back(message);
                continue;
            }
            if (message.value("id", -1) != id) continue;
            answer.ok = message.contains("ok");
            answer.value = answer.ok ? message["ok"] : message["error"];
            return answer;
        }
        ADD_FAILURE() << "no answer to " << command;
        return answer;
    }

    // The next event's {"event", "payload"} object, or null when none comes in time.
    nlohmann::ordered_json next_event(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (!events_.empty()) {
            auto event = events_.front();
            events_.pop_front();
            return event;
        }
        while (auto line = child_.read_line(timeout)) {
            auto message = nlohmann::ordered_json::parse(*line);
            if (message.contains("event")) return message;
        }
        return nullptr;
    }

private:
    ChildProcess child_;
    int next_id_ = 1;
    std::deque<nlohmann::ordered_json> events_;
};

}  // namespace orvane::testing
