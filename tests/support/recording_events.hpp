#pragma once
// An event sink that keeps every emitted event, for tests to inspect.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app.hpp"

namespace orvane::testing {

class RecordingEvents : public EventSink {
public:
    void emit(std::string_view name, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace orvane::testing
