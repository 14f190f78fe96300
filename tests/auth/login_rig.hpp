#pragma once
// A desktop login behind a real dispatcher: a scripted browser in place of
// the opener plugin, and a fake account service on the test kit that checks
// the exchange's verifier against the challenge the browser was shown.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "auth/module.hpp"
#include "lib/encoding.hpp"
#include "lib/runtime.hpp"
#include "net/url.hpp"
#include "test_server.hpp"
#include "tests/lib/test_support.hpp"

namespace orvane::auth::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline std::optional<std::string> query_value(const std::string& url, const std::string& name) {
    auto parsed = net::Url::parse(url);
    if (!parsed) return std::nullopt;
    for (auto& [key, value] : parsed->query_pairs())
        if (key == name) return value;
    return std::nullopt;
}

// What the browser does once the login opened the authorisation page.
struct Visit {
    // The request bytes, given the redirect URI's port and the login's state;
    // sent in these pieces, a short pause between them.
    std::function<std::vector<std::string>(const std::string& state)> pieces;
    // Connect and then say nothing until the login gives up.
    bool silent = false;
    // Runs before the browser connects.
    std::function<void()> before_connect{};
};

inline std::string callback_request(const std::string& query) {
    return "GET /auth/callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// Plays the browser: takes the authorisation URL, then visits the redirect
// URI as its script says, and keeps what the listener answered.
class ScriptedBrowser final : public UrlOpener {
public:
    std::optional<Visit> visit;  // none: the user never comes back
    std::optional<std::string> refuse_with;

    ~ScriptedBrowser() override { join(); }

    Status open(const std::string& url) override {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
        if (refuse_with) return fail("failed to open URL: " + *refuse_with);
        if (!visit) return success();
        threads_.emplace_back([this, url, visit = *visit] { play(url, visit); });
        return success();
    }

    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }
    std::vector<std::string> urls() {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    // Everything the listener sent back, one entry a visit.
    std::vector<std::string> answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    void play(const std::string& url, const Visit& visit) {
        const auto redirect = net::Url::parse(query_value(url, "redirect_uri").value_or(""));
        const std::string state = query_value(url, "state").value_or("");
        if (!redirect) return;
        if (visit.before_connect) visit.before_connect();
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({asio::ip::make_address("127.0.0.1"), redirect->port_or_default()}, error);
        if (error) return record("<connect failed: " + error.message() + ">");
        if (!visit.silent) {
            const auto pieces = visit.pieces(state);
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(50ms);
                asio::write(socket, asio::buffer(pieces[i]), error);
            }
            if (pieces.empty()) socket.shutdown(tcp::socket::shutdown_send, error);
        }
        std::string answer;
        asio::read(socket, asio::dynamic_buffer(answer), error);
        record(answer);
    }
    void record(std::string answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }

    std::mutex mutex_;
    std::vector<std::string> urls_;
    std::vector<std::string> answers_;
    std::vector<std::thread> threads_;
};

// The account service: answers the exchange as scripted, but refuses one
// whose verifier does not belong to the challenge the browser saw.
class FakeAccountService {
public:
    explicit FakeAccountService(ScriptedBrowser& browser) : browser_(browser) {
        server.on("POST", "/account/desktop/", [this](const testkit::RecordedRequest& request) {
            auto body = json::Value::parse(request.body, nullptr, false);
            const auto urls = browser_.urls();
            const std::string challenge = urls.empty() ? "" : query_value(urls.back(), "code_challenge").value_or("");
            if (!body.is_object() || !body.contains("codeVerifier") ||
                encoding::base64_url(encoding::sha256(body["codeVerifier"].get<std::string>())) != challenge)
                return testkit::Response::json(400, R"({"error":"PKCE verification failed"})");
            return answer;
        });
    }
    testkit::TestServer server;
    testkit::Response answer = testkit::Response::json(
        200, R"({"ok":true,"token":"desk-token-1","authenticated":true,"user":{"id":"u-1","email":"ada@example.com"},)"
             R"("plan":"pro","features":["voice","approvals"],"extra":1})");

private:
    ScriptedBrowser& browser_;
};

// Waits a loaded machine's browser and service always answer within; the
// cases about a wait running out shorten that one wait alone.
inline Timings generous_timings() { return {.connection_wait = 60s, .request_read = 30s, .exchange = 30s}; }

class LoginCommands : public ::testing::Test {
protected:
    LoginCommands() : service(*browser_ptr()) {}
    ~LoginCommands() override {
        browser().join();
        runtime.stop();
    }

    void SetUp() override { start_dispatcher(login_config()); }

    LoginConfig login_config() {
        LoginConfig config = login_config_for(service.server.base_url());
        config.github.client_id = "Iv1.0123456789abcdef";
        config.google.client_id = "1234567890123-abcdefghijklmnopqrstuvwxyz012345.apps.example.com";
        config.timings = generous_timings();
        return config;
    }
    void start_dispatcher(LoginConfig config) {
        CommandRegistry registry;
        register_commands(registry, std::move(config));
        dispatcher = std::make_unique<Dispatcher>(std::move(registry), app);
    }
    orvane::testing::Answer call(const std::string& command) {
        return orvane::testing::call(*dispatcher, command, "{}");
    }
    ScriptedBrowser& browser() { return *static_cast<ScriptedBrowser*>(app.plugins().opener.get()); }

    orvane::testing::RecordingEvents events;
    GlibMainThread main_thread;
    AsyncRuntime runtime{4};
    AppHandle app{events, main_thread, runtime.io()};
    FakeAccountService service;
    std::unique_ptr<Dispatcher> dispatcher;

private:
    ScriptedBrowser* browser_ptr() {
        app.plugins().opener = std::make_unique<ScriptedBrowser>();
        return static_cast<ScriptedBrowser*>(app.plugins().opener.get());
    }
};

}  // namespace orvane::auth::testing
