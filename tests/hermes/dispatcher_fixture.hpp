/*
 * Gives tests a dispatcher holding the hermes commands, running over a live runtime with four
 * workers. The app handle joins the recorded events, the main thread and the runtime's io, so a
 * test can send a command with call() and then read its effects from events or state(). A new set
 * is built for each test and the workers are stopped before it is torn down.
 */
#pragma once
// The hermes commands behind a real dispatcher, with recorded events.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hermes/callback.hpp"
#include "hermes/module.hpp"
#include "lib/runtime.hpp"
#include "tests/hermes/http_helpers.hpp"
#include "tests/lib/test_support.hpp"

namespace orvane::hermes::testing {

class HermesCommands : public ::testing::Test {
protected:
    // States are registered before the dispatcher is built, so they exist by the time a command
    // can be sent.
    HermesCommands() {
        hermes::manage_state(app.states());
        CommandRegistry registry;
        hermes::register_commands(registry);
        dispatcher = std::make_unique<Dispatcher>(std::move(registry), app);
    }
    // Workers first, so no request handler outlives the handle it emits through.
    ~HermesCommands() override { runtime.stop(); }

    orvane::testing::Answer call(const std::string& command, const std::string& args = "{}") {
        return orvane::testing::call(*dispatcher, command, args);
    }
    callback::CallbackServerState& state() { return app.states().get<callback::CallbackServerState>(); }

    // Starts a server through the command and gives its port.
    std::uint16_t start(const std::string& secret, const std::string& port = "0") {
        // The port goes in as raw JSON, so it must be a valid JSON value; only the secret is
        // quoted.
        auto answer = call("start_callback_server",
                           R"({"replySecret":)" + json::quote(secret) + R"(,"preferredPort":)" + port + "}");
        EXPECT_TRUE(answer.ok) << answer.text;
        if (!answer.ok) return 0;
        return json::Value::parse(answer.text).at("port").get<std::uint16_t>();
    }

    std::vector<std::pair<std::string, std::string>> events_named(std::string_view prefix) {
        std::vector<std::pair<std::string, std::string>> found;
        // Searching at position 0 alone makes this a prefix test: "agent." finds "agent.reply" but
        // not "x.agent.reply".
        for (auto& event : events.events())
            if (event.first.rfind(prefix, 0) == 0) found.push_back(event);
        return found;
    }

    // Declaration order matters: app takes the three members above it, and the dispatcher, built
    // from app, is destroyed first.
    orvane::testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{4};
    AppHandle app{events, main_thread, runtime.io()};
    std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace orvane::hermes::testing
