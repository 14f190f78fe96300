#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <filesystem>
#include <cstdio>
#include <sstream>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "hermes/hmac.hpp"
#include "tests/hermes/dispatcher_fixture.hpp"

namespace orvane::hermes::testing {
namespace {

using tcp = boost::asio::ip::tcp;
constexpr const char* secret = "reply-secret";

HttpAnswer post_reply(std::uint16_t port, const std::string& body, const std::string& signing_secret = secret) {
    return http_exchange(port, "POST", "/reply",
                         {{"x-webhook-signature", hmac::sign_webhook_body(signing_secret, body)}}, body);
}

// A valid status reply of exactly `size` bytes.
std::string reply_of_size(std::size_t size) {
    const std::string head = R"({"kind":"status","text":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

using CallbackServer = HermesCommands;

TEST_F(CallbackServer, AnswersEachRequestAsTheTableSays) {
    const auto port = start(secret);
    const std::string final_body = R"({"kind":"final","text":"hi","turn_id":"t1"})";
    const std::string good_signature = hmac::sign_webhook_body(secret, final_body);
    const std::string limit_body = reply_of_size(2 * 1024 * 1024);
    const std::string over_body = reply_of_size(2 * 1024 * 1024 + 1);
    const std::string deep_body =
        R"({"kind":"final","text":"x","usage":)" + std::string(500'000, '[') + std::string(500'000, ']') + "}";

    struct Case {
        const char* name;
        std::string method, target;
        HeaderList headers;
        std::string body;
        unsigned status;
        std::string answer;  // exact body, or "*" for any
    };
    // clang-format off
    const Case cases[] = {
        {"health", "GET", "/health", {}, "", 200, R"({"status":"ok"})"},
        {"health with query", "GET", "/health?x=1", {}, "", 200, R"({"status":"ok"})"},
        {"no signature", "POST", "/reply", {}, final_body, 400, "missing x-webhook-signature"},
        {"signature in capitals", "POST", "/reply", {{"X-Webhook-Signature", good_signature}}, final_body, 204, ""},
        {"wrong signature", "POST", "/reply", {{"x-webhook-signature", hmac::sign_webhook_body("other", final_body)}},
         final_body, 401, "signature mismatch"},
        {"bad hex", "POST", "/reply", {{"x-webhook-signature", "sha256=zz"}}, final_body, 401,
         "signature hex is invalid"},
        {"non-ASCII signature", "POST", "/reply", {{"x-webhook-signature", "sha256=\xc3\xa9"}}, final_body, 400,
         "x-webhook-signature must be valid utf-8"},
        {"control byte in signature", "POST", "/reply", {{"x-webhook-signature", "sha256=\x7f"}}, final_body, 400,
         "*"},
        {"unknown kind", "POST", "/reply",
         {{"x-webhook-signature", hmac::sign_webhook_body(secret, R"({"kind":"Final","text":"x"})")}},
         R"({"kind":"Final","text":"x"})", 400, "unknown reply kind"},
        {"not JSON", "POST", "/reply", {{"x-webhook-signature", hmac::sign_webhook_body(secret, "nope")}}, "nope", 400,
         "*"},
        {"nested too deep", "POST", "/reply", {{"x-webhook-signature", hmac::sign_webhook_body(secret, deep_body)}},
         deep_body, 400, "recursion limit exceeded"},
        {"number beyond a double", "POST", "/reply",
         {{"x-webhook-signature", hmac::sign_webhook_body(secret, R"({"kind":"final","text":"hi","usage":1e400})")}},
         R"({"kind":"final","text":"hi","usage":1e400})", 400, "number overflow parsing '1e400'"},
        {"JSON string", "POST", "/reply", {{"x-webhook-signature", hmac::sign_webhook_body(secret, R"("hi")")}},
         R"("hi")", 400, "invalid type: string \"hi\", expected struct HermesHttpCallback"},
        {"one byte over 2 MiB", "POST", "/reply", {{"x-webhook-signature", hmac::sign_webhook_body(secret, over_body)}},
         over_body, 413, "*"},
        {"exactly 2 MiB", "POST", "/reply", {{"x-webhook-signature", hmac::sign_webhook_body(secret, limit_body)}},
         limit_body, 204, ""},
        {"unknown path", "GET", "/nope", {}, "", 404, "*"},
        {"GET reply", "GET", "/reply", {}, "", 405, "*"},
        {"POST health", "POST", "/health", {}, "", 405, "*"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto answer = http_exchange(port, c.method, c.target, c.headers, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name << " " << answer.error;
        if (c.answer != "*") {
            EXPECT_EQ(answer.body, c.answer) << c.name;
        }
        if (c.status == 400 || c.status == 401) {
            EXPECT_NE(answer.body, "") << c.name;
            bool plain = false;
            for (auto& [name, value] : answer.headers)
                plain |= name == "Content-Type" && value == "text/plain; charset=utf-8";
            EXPECT_TRUE(plain) << c.name;
        }
    }

    // Only the two accepted posts are stored and announced.
    const auto replies = json::Value::parse(call("get_callback_replies").text);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["text"], "hi");
    EXPECT_EQ(replies[1]["text"].get<std::string>().size(), 2 * 1024 * 1024 - 27u);
    EXPECT_TRUE(wait_until([&] { return events.events().size() == 2; }));
    EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(CallbackServer, StoresAndAnnouncesByKind) {
    const auto port = start(secret);
    struct Case {
        const char* body;
        const char* event;
        bool stored;
    };
    const Case cases[] = {
        {R"({"kind":"final","text":"hi","turn_id":"t1"})", "agent.reply", true},
        {R"({"kind":"status"})", "agent.status", true},
        {R"({"kind":"error","code":"E","message":"boom"})", "session.error", true},
        {R"({"kind":"delta","text":"h"})", "agent.stream", false},
        {R"({"kind":"stream","text":"hi"})", "agent.stream", false},
        {R"({"kind":"partial","text":"he"})", "agent.stream", false},
        {R"({})", "agent.reply", true},
    };
    std::vector<std::string> expected_store;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto answer = post_reply(port, c.body);
        ASSERT_EQ(answer.status, 204u) << c.body << " " << answer.body;
        EXPECT_EQ(answer.body, "");
        const std::string payload = json::dump(callback::to_json(callback::parse_hermes_reply(c.body).value()));
        ASSERT_TRUE(wait_until([&] { return events.events().size() == i + 1; })) << c.body;
        EXPECT_EQ(events.events()[i], std::make_pair(std::string(c.event), payload));
        if (c.stored) expected_store.push_back(payload);
    }
    EXPECT_EQ(json::dump(callback::to_json(callback::parse_hermes_reply(cases[0].body).value())),
              R"({"kind":"final","turn_id":"t1","text":"hi","detail":null,"code":null,"message":null,"usage":null})");
    std::string list = "[";
    for (std::size_t i = 0; i < expected_store.size(); ++i) list += (i ? "," : "") + expected_store[i];
    EXPECT_EQ(call("get_callback_replies").text, list + "]");
}

TEST_F(CallbackServer, KeepsTheNewestTwentyAcrossRestarts) {
    auto port = start(secret);
    for (int i = 0; i <= 20; ++i) {
        ASSERT_EQ(post_reply(port, R"({"kind":"final","text":"r)" + std::to_string(i) + R"("})").status, 204u);
        ASSERT_EQ(post_reply(port, R"({"kind":"partial","text":"p"})").status, 204u);
    }
    auto replies = json::Value::parse(call("get_callback_replies").text);
    ASSERT_EQ(replies.size(), 20u);
    EXPECT_EQ(replies.front()["text"], "r1");
    EXPECT_EQ(replies.back()["text"], "r20");

    EXPECT_EQ(call("stop_callback_server").text, "true");
    port = start(secret);
    EXPECT_EQ(json::Value::parse(call("get_callback_replies").text).size(), 20u) << "a restart keeps the store";
    const auto cleared = call("clear_callback_replies");
    EXPECT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.text, "null");
    EXPECT_EQ(call("get_callback_replies").text, "[]");
}

// A poll of large stored replies answers them whole, and a command sent
// right behind it is answered after it.
TEST_F(CallbackServer, ALargePollAndTheCommandBehindItAreAnsweredInOrder) {
    const auto port = start(secret);
    std::string expected = "[";
    for (int i = 0; i < 20; ++i) {
        const std::string body = reply_of_size(512 * 1024 + i);
        ASSERT_EQ(post_reply(port, body).status, 204u);
        expected += (i ? "," : "") + json::dump(callback::to_json(callback::parse_hermes_reply(body).value()));
    }
    expected += "]";
    std::vector<std::pair<std::string, orvane::testing::Answer>> answers;
    for (const char* command : {"get_callback_replies", "get_callback_server_status"}) {
        dispatcher->dispatch(command, json::Value::object(), [&answers, command](CommandResult result) {
            answers.emplace_back(
                command, orvane::testing::Answer{result.ok(), result.ok() ? result.value().text : result.error()});
        });
    }
    ASSERT_TRUE(wait_until([&] {
        g_main_context_iteration(nullptr, FALSE);
        return answers.size() == 2;
    }));
    EXPECT_EQ(answers[0].first, "get_callback_replies");
    EXPECT_TRUE(answers[0].second.text == expected) << "the stored replies, whole and in order";
    EXPECT_EQ(answers[1].first, "get_callback_server_status");
    EXPECT_EQ(answers[1].second.text, json::dump(callback::to_json(callback::server_info(port))));
}

TEST_F(CallbackServer, ReusesTheServerOfTheSameSecretAndReplacesAnother) {
    const auto first = call("start_callback_server", R"({"replySecret":"  s1 ","preferredPort":0})");
    ASSERT_TRUE(first.ok) << first.text;
    const auto info = json::Value::parse(first.text);
    const auto port = info["port"].get<std::uint16_t>();
    EXPECT_EQ(first.text, R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
                              R"(,"healthUrl":"http://127.0.0.1:)" + std::to_string(port) +
                              R"(/health","replyUrl":"http://127.0.0.1:)" + std::to_string(port) + R"(/reply"})");
    EXPECT_EQ(call("get_callback_server_status").text, first.text);
    // The same trimmed secret: the same server, whatever port is asked for.
    EXPECT_EQ(call("start_callback_server", R"({"replySecret":"s1","preferredPort":1})").text, first.text);
    const std::string body = R"({"kind":"status"})";
    EXPECT_EQ(post_reply(port, body, "s1").status, 204u);
    EXPECT_EQ(post_reply(port, body, "  s1 ").status, 401u) << "verified with the trimmed secret";

    const auto second_port = start("s2");
    EXPECT_TRUE(wait_until([&] { return second_port == port || !port_accepts(port); })) << "the s1 server stops";
    EXPECT_EQ(post_reply(second_port, body, "s2").status, 204u);
    EXPECT_EQ(post_reply(second_port, body, "s1").status, 401u);

    EXPECT_EQ(call("stop_callback_server").text, "true");
    EXPECT_EQ(call("stop_callback_server").text, "false");
    EXPECT_EQ(call("get_callback_server_status").text, "null");
    EXPECT_TRUE(wait_until([&] { return !port_accepts(second_port); }));
}

TEST_F(CallbackServer, RefusesBadArguments) {
    struct Case {
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {R"({"replySecret":" \t\n"})", "reply_secret cannot be empty"},
        {R"({})", "command start_callback_server missing required key replySecret"},
        {R"({"replySecret":"s","preferredPort":70000})",
         "invalid args `preferredPort` for command `start_callback_server`: invalid value: integer `70000`, expected "
         "u16"},
        {R"({"replySecret":5})",
         "invalid args `replySecret` for command `start_callback_server`: invalid type: integer `5`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        const auto answer = call("start_callback_server", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        EXPECT_EQ(answer.text, c.error);
    }
    EXPECT_EQ(call("get_callback_server_status").text, "null");
}

// Holds every port of the range that it can bind; the others are taken by
// someone else, which serves the test as well.
std::vector<tcp::acceptor> occupy(boost::asio::io_context& io, unsigned first, unsigned count) {
    std::vector<tcp::acceptor> held;
    for (unsigned port = first; port < first + count && port <= 65535; ++port) {
        tcp::acceptor acceptor(io);
        boost::system::error_code error;
        acceptor.open(tcp::v4(), error);
        // As the server does, so a closed connection's TIME_WAIT does not leave a port out.
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        acceptor.bind({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, error);
        if (!error) acceptor.listen(16, error);
        if (!error) held.push_back(std::move(acceptor));
    }
    return held;
}

unsigned random_base_port() {
    std::random_device seed;
    return std::uniform_int_distribution<unsigned>(20000, 30000)(seed);
}

TEST_F(CallbackServer, FallsBackThroughTenPorts) {
    boost::asio::io_context io;
    const unsigned base = random_base_port();
    {
        auto held = occupy(io, base, 1);
        const auto port = start(secret, std::to_string(base));
        EXPECT_GT(port, base);
        EXPECT_LT(port, base + 10);
        EXPECT_EQ(call("stop_callback_server").text, "true");
        ASSERT_TRUE(wait_until([&] { return !port_accepts(port); }));
    }
    {
        auto held = occupy(io, base, 10);
        const auto answer =
            call("start_callback_server", R"({"replySecret":"s","preferredPort":)" + std::to_string(base) + "}");
        EXPECT_EQ(answer.text, "failed to bind callback server on 127.0.0.1:" + std::to_string(base) + "-" +
                                   std::to_string(base + 9));
    }
    {
        auto held = occupy(io, 65530, 6);
        const auto answer = call("start_callback_server", R"({"replySecret":"s2","preferredPort":65530})");
        EXPECT_EQ(answer.text, "callback port range overflowed");
    }
    const auto chosen = start(secret, "0");
    EXPECT_NE(chosen, 0);
    EXPECT_EQ(http_exchange(chosen, "GET", "/health").status, 200u);
    const auto defaulted = call("start_callback_server", R"({"replySecret":"another"})");
    ASSERT_TRUE(defaulted.ok) << defaulted.text;
    const auto port = json::Value::parse(defaulted.text)["port"].get<unsigned>();
    EXPECT_GE(port, 8645u);
    EXPECT_LE(port, 8654u);
}

TEST_F(CallbackServer, StopClosesIdleAndStalledConnectionsAndFreesThePort) {
    const auto port = start(secret);
    boost::asio::io_context io;
    // A keep-alive connection that has had its answer and now waits.
    tcp::socket idle(io);
    idle.connect({boost::asio::ip::address_v4::loopback(), port});
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(idle, boost::asio::buffer(request));
    std::string answer(1024, '\0');
    answer.resize(idle.read_some(boost::asio::buffer(answer)));
    EXPECT_NE(answer.find("200 OK"), std::string::npos);
    // A client that starts a request and never finishes it.
    tcp::socket stalled(io);
    stalled.connect({boost::asio::ip::address_v4::loopback(), port});
    const std::string partial = "POST /reply HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
    boost::asio::write(stalled, boost::asio::buffer(partial));

    EXPECT_EQ(call("stop_callback_server").text, "true");
    auto closed_by_server = [](tcp::socket& socket) {
        char byte;
        boost::system::error_code error;
        socket.read_some(boost::asio::buffer(&byte, 1), error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    };
    EXPECT_TRUE(closed_by_server(idle));
    EXPECT_TRUE(closed_by_server(stalled)) << "closed at the end of the drain";
    EXPECT_TRUE(wait_until([&] { return !port_accepts(port); }));
    // The port is free again for a new server.
    EXPECT_EQ(start(secret, std::to_string(port)), port);
}

TEST_F(CallbackServer, DroppingTheStateStopsItsServer) {
    std::uint16_t port = 0;
    {
        callback::CallbackServerState local;
        auto info = callback::start_callback_server(app, local, secret, 0);
        ASSERT_TRUE(info.ok()) << info.error();
        port = info->port;
        EXPECT_EQ(http_exchange(port, "GET", "/health").status, 200u);
    }
    EXPECT_TRUE(wait_until([&] { return !port_accepts(port); }));
}

TEST_F(CallbackServer, ReportsPoisonedLocks) {
    const auto port = start(secret);
    state().replies->poison_for_test();
    EXPECT_EQ(call("get_callback_replies").text, "callback replies lock poisoned");
    EXPECT_EQ(call("clear_callback_replies").text, "callback replies lock poisoned");
    const auto refused = post_reply(port, R"({"kind":"final","text":"x"})");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, "callback replies lock poisoned");
    EXPECT_EQ(post_reply(port, R"({"kind":"delta","text":"x"})").status, 204u) << "stream parts are never stored";
    ASSERT_TRUE(wait_until([&] { return events.events().size() == 1; }));
    EXPECT_EQ(events.events()[0].first, "agent.stream");

    state().server.poison_for_test();
    for (const char* command : {"stop_callback_server", "get_callback_server_status"})
        EXPECT_EQ(call(command).text, "callback server state lock poisoned") << command;
    EXPECT_EQ(call("start_callback_server", R"({"replySecret":"s"})").text, "callback server state lock poisoned");
}

// Runs `work(i)` on `count` threads released together.
void at_once(int count, const std::function<void(int)>& work) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            work(i);
        });
    go = true;
    for (auto& thread : threads) thread.join();
}

TEST_F(CallbackServer, ConcurrentStartsWithOneSecretAllNameTheServerThatRuns) {
    std::vector<Result<callback::CallbackServerInfo>> answers(100, fail("not answered"));
    at_once(100, [&](int i) { answers[i] = callback::start_callback_server(app, state(), secret, 0); });
    ASSERT_TRUE(answers[0].ok()) << answers[0].error();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer.value(), answers[0].value()) << "one server for one secret";
    }
    EXPECT_EQ(http_exchange(answers[0]->port, "GET", "/health").status, 200u);
    EXPECT_EQ(call("get_callback_server_status").text, json::dump(callback::to_json(answers[0].value())));
}

// Starts under different secrets and stops, all at once: what is left is
// the server the status names, it answers, and every other server any start
// answered with has stopped.
TEST_F(CallbackServer, InterleavedStartsAndStopsLeaveOneConsistentServer) {
    std::mutex answered_mutex;
    std::vector<std::pair<std::uint16_t, std::string>> answered;
    at_once(12, [&](int i) {
        for (int round = 0; round < 3; ++round) {
            if ((i + round) % 3 == 0) {
                ASSERT_TRUE(callback::stop_callback_server(state()).ok());
                continue;
            }
            const std::string own = "secret-" + std::to_string(i);
            auto info = callback::start_callback_server(app, state(), own, 0);
            ASSERT_TRUE(info.ok()) << info.error();
            std::lock_guard lock(answered_mutex);
            answered.emplace_back(info->port, own);
        }
    });
    // One start after the rest is the last start: its server runs.
    const auto last = callback::start_callback_server(app, state(), "the last", 0);
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(callback::get_callback_server_status(state()).value(), last.value());
    EXPECT_EQ(post_reply(last->port, R"({"kind":"status"})", "the last").status, 204u);
    for (const auto& [answered_port, own] : answered) {
        const std::uint16_t port = answered_port;
        if (port == last->port) continue;
        EXPECT_TRUE(wait_until([&] { return !port_accepts(port); })) << own << " on " << port << " still runs";
    }
}

// Bursts of starts under changing secrets and stops, sent together as the
// page's commands are: a start that replaces the app's own server, or comes
// right after a stop, binds the preferred port, since the server it replaces
// has already closed its listening socket.
TEST_F(CallbackServer, RestartsInBurstsBindThePreferredPort) {
    for (int burst = 0; burst < 12; ++burst) {
        SCOPED_TRACE(burst);
        std::vector<std::optional<orvane::testing::Answer>> answers(9);
        std::vector<bool> is_start(answers.size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            is_start[i] = i % 3 != 2;
            const std::string command = is_start[i] ? "start_callback_server" : "stop_callback_server";
            const std::string args =
                is_start[i] ? R"({"replySecret":"burst-)" + std::to_string(burst * 10 + i) + R"("})" : "{}";
            dispatcher->dispatch(command, json::Value::parse(args), [&answers, i](CommandResult result) {
                answers[i] = result.ok() ? orvane::testing::Answer{true, result.value().text}
                                         : orvane::testing::Answer{false, result.error()};
            });
        }
        auto all_answered = [&] {
            return std::all_of(answers.begin(), answers.end(), [](const auto& answer) { return answer.has_value(); });
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!all_answered() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
        ASSERT_TRUE(all_answered());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (!is_start[i]) continue;
            ASSERT_TRUE(answers[i]->ok) << answers[i]->text;
            EXPECT_EQ(json::Value::parse(answers[i]->text).at("port"), callback::default_callback_port)
                << answers[i]->text;
        }
    }
    ASSERT_TRUE(call("stop_callback_server").ok);
}

// A main thread that runs what is posted to it only when a test says so,
// and a sink that queues each event to it, as the window does.
class HeldMainThread : public MainThread {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(work));
    }
    void run_all() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(queued_);
        }
        for (auto& work : now) work();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> queued_;
};

class QueuingEvents : public EventSink {
public:
    explicit QueuingEvents(MainThread& main) : main_(main) {}
    void emit(std::string_view name, std::string payload_json) override {
        queued_bytes_ += payload_json.size();
        main_.post([this, size = payload_json.size(), payload = std::move(payload_json)] {
            queued_bytes_ -= size;
            delivered_ += 1;
        });
    }
    std::size_t queued_bytes() const { return queued_bytes_; }
    int delivered() const { return delivered_; }

private:
    MainThread& main_;
    std::atomic<std::size_t> queued_bytes_{0};
    std::atomic<int> delivered_{0};
};

// Large replies faster than the main thread takes their events: what waits
// there stays within the budget, every reply is still stored and answered,
// and once the main thread has caught up events flow again.
TEST_F(CallbackServer, EventsWaitingForTheMainThreadStayWithinTheirBudget) {
    HeldMainThread held_main;
    QueuingEvents queuing(held_main);
    AppHandle held_app{queuing, held_main, runtime.io()};
    callback::CallbackServerState local;
    constexpr std::size_t budget = 5 * 1024 * 1024;
    local.queued_events = std::make_shared<callback::QueuedEventBudget>(budget);
    const auto info = callback::start_callback_server(held_app, local, secret, 0);
    ASSERT_TRUE(info.ok()) << info.error();

    const std::string big = reply_of_size(2 * 1024 * 1024);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(post_reply(info->port, big).status, 204u);
        EXPECT_LE(queuing.queued_bytes(), budget);
    }
    EXPECT_EQ(callback::get_callback_replies(local).value().size(), 6u) << "every accepted reply is stored";
    EXPECT_EQ(local.queued_events->queued(), queuing.queued_bytes());
    held_main.run_all();
    EXPECT_EQ(queuing.delivered(), 2) << "two 2 MiB events fit in 5 MiB";
    EXPECT_EQ(local.queued_events->queued(), 0u);
    EXPECT_EQ(post_reply(info->port, big).status, 204u);
    held_main.run_all();
    EXPECT_EQ(queuing.delivered(), 3);
    ASSERT_TRUE(callback::stop_callback_server(local).ok());
}

}  // namespace
}  // namespace orvane::hermes::testing

// --- the server against hostile clients ------------------------------------

namespace orvane::hermes::testing {
namespace {

using namespace std::chrono_literals;

// A raw client that writes what a test says and reads with a time limit.
class RawClient {
public:
    explicit RawClient(boost::asio::io_context& io, std::uint16_t port) : socket_(io) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), port}, error_);
    }
    bool connected() const { return !error_; }
    std::uint16_t local_port() const {
        boost::system::error_code ignored;
        return socket_.local_endpoint(ignored).port();
    }
    void send(std::string_view bytes) {
        boost::system::error_code ignored;
        boost::asio::write(socket_, boost::asio::buffer(bytes), ignored);
    }
    // What arrives within `limit`, until the server ends the connection or
    // `enough` is in it.
    std::string receive(std::chrono::milliseconds limit, std::string_view enough = {}) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!enough.empty() && received_.find(enough) != std::string::npos) break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiting{socket_.native_handle(), POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
            char chunk[4096];
            boost::system::error_code error;
            const std::size_t count = socket_.read_some(boost::asio::buffer(chunk), error);
            if (error) {
                closed_ = true;
                break;
            }
            received_.append(chunk, count);
        }
        return received_;
    }
    // Whether the server ended the connection within `limit`.
    bool closed_by_server(std::chrono::milliseconds limit) {
        receive(limit);
        return closed_;
    }

private:
    tcp::socket socket_;
    boost::system::error_code error_;
    std::string received_;
    bool closed_ = false;
};

std::string signed_post(const std::string& body, const std::string& extra_headers = {}) {
    return "POST /reply HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nx-webhook-signature: " + hmac::sign_webhook_body(secret, body) + "\r\n" + extra_headers + "\r\n";
}

// Whether the server has read everything a client sent: nothing is left
// in the client's send queue (what is there has not reached the server's
// end yet) nor in the receive queue of the server's end.
bool server_read_everything(std::uint16_t server_port, std::uint16_t client_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char server[16], client[16];
    std::snprintf(server, sizeof server, ":%04X", server_port);
    std::snprintf(client, sizeof client, ":%04X", client_port);
    bool client_sent = false, server_read = false;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues;
        fields >> slot >> local_address >> remote_address >> state >> queues;
        const std::string sending = queues.substr(0, queues.find(':')), receiving = queues.substr(queues.find(':') + 1);
        if (local_address.ends_with(server) && remote_address.ends_with(client)) server_read = receiving == "00000000";
        if (local_address.ends_with(client) && remote_address.ends_with(server)) client_sent = sending == "00000000";
    }
    return client_sent && server_read;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class CallbackServerUnderLoad : public HermesCommands {
protected:
    ~CallbackServerUnderLoad() override {
        if (control_) control_->stop();
    }
    // A reply server like the command's, with the limits a test gives it.
    std::uint16_t serve(callback::ServerLimits limits, callback::RequestHandler handler = {}) {
        auto acceptor = callback::bind_callback_listener(app.io(), 0);
        EXPECT_TRUE(acceptor.ok()) << acceptor.error();
        const auto port = acceptor->local_endpoint().port();
        if (!handler) {
            callback::CallbackAppState handler_state{app, secret, state().replies};
            handler = [handler_state](const callback::HttpRequest& request) {
                return callback::handle_callback_request(handler_state, request);
            };
        }
        control_ =
            callback::ServerControl::start(app.io(), std::move(acceptor).value(), std::move(handler), {}, limits);
        return port;
    }

    boost::asio::io_context client_io;
    std::optional<callback::ServerControl> control_;
};

TEST_F(CallbackServerUnderLoad, AFloodOfIdleConnectionsCostsNoMoreThanTheCap) {
    const auto port = start(secret);
    const std::size_t before = open_descriptors();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<RawClient>(client_io, port));
    // Ours are 1,100; the server keeps at most its cap of them open.
    ASSERT_TRUE(wait_until([&] { return idle.back()->closed_by_server(10ms); }, 10s)) << "the excess is closed at once";
    EXPECT_LE(open_descriptors(), before + 1100 + callback::ServerLimits{}.max_connections + 8);
}

TEST_F(CallbackServerUnderLoad, SilentConnectionsLeaveAtTheHeadDeadlineAndRepliesAreAnsweredAgain) {
    const auto port = serve({.max_connections = 4, .head_deadline = 300ms});
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawClient>(client_io, port));
    // A head that trickles in too slowly counts as silent too.
    RawClient slow(client_io, port);
    for (auto& connection : silent) EXPECT_TRUE(connection->closed_by_server(5s)) << "closed at the head deadline";
    slow.send("POST /reply HTTP/1.1\r\n");
    EXPECT_TRUE(slow.closed_by_server(5s));
    EXPECT_EQ(post_reply(port, R"({"kind":"status"})").status, 204u);
}

// At the cap a new connection takes the place of the oldest one still short
// of its request head; only when every connection is busy with a request is
// the new one closed at once.
TEST_F(CallbackServerUnderLoad, AtTheCapTheOldestSilentConnectionMakesRoom) {
    const auto port = serve({.max_connections = 4, .head_deadline = 10min, .request_deadline = 10min});
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 4; ++i) {
        // Accepted in the order they connect.
        silent.push_back(std::make_unique<RawClient>(client_io, port));
    }
    RawClient newest(client_io, port);
    EXPECT_TRUE(silent[0]->closed_by_server(10s)) << "the oldest silent connection made room";

    // Four requests whose heads are in, each waiting for its go-ahead and
    // then holding its body back: busy connections are not closed for a newer one.
    const std::string body = R"({"kind":"status"})";
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<RawClient>(client_io, port));
        busy.back()->send(signed_post(body, "Expect: 100-continue\r\n"));
        ASSERT_EQ(busy.back()->receive(30s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << "busy " << i;
    }
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->closed_by_server(10s));
    EXPECT_TRUE(newest.closed_by_server(10s));
    RawClient refused(client_io, port);
    EXPECT_TRUE(refused.closed_by_server(10s)) << "all four are busy: the new one is closed";
    for (auto& client : busy) {
        client->send(body);
        EXPECT_NE(client->receive(30s, "HTTP/1.1 204").find("HTTP/1.1 204"), std::string::npos);
    }
}

TEST_F(CallbackServerUnderLoad, BodiesInFlightShareABoundedMemory) {
    // The held bodies stay in flight however slowly a busy machine runs this
    // case: a request deadline would free their memory and show nothing here.
    const auto port = serve({.bodies_in_flight_limit = 4 * 1024 * 1024, .request_deadline = 10min});
    const std::string big = reply_of_size(2 * 1024 * 1024);
    // Two clients send all of their 2 MiB but the last byte: together they
    // hold the whole memory for bodies in flight.
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<RawClient>(client_io, port));
        holders.back()->send(signed_post(big) + big.substr(0, big.size() - 1));
    }
    const std::string small = R"({"kind":"status"})";
    // Every wait below ends as soon as the server answers.
    auto answer_to_small = [&] {
        RawClient client(client_io, port);
        client.send(signed_post(small) + small);
        return client.receive(30s, "\r\n\r\n");
    };
    // Probes wait until the server has read the holders' bytes: a probe
    // taking room meanwhile could leave a holder short of its last piece.
    for (auto& holder : holders)
        ASSERT_TRUE(wait_until([&] { return server_read_everything(port, holder->local_port()); }, 60s));
    const std::string refusal = answer_to_small();
    ASSERT_TRUE(refusal.starts_with("HTTP/1.1 503")) << "no room for a third body: " << refusal;
    EXPECT_NE(refusal.find("server busy, try again"), std::string::npos);
    // Once a body is done its memory is free again.
    holders[0]->send(big.substr(big.size() - 1));
    EXPECT_TRUE(holders[0]->receive(30s, "HTTP/1.1 204").starts_with("HTTP/1.1 204"));
    EXPECT_TRUE(wait_until([&] { return answer_to_small().starts_with("HTTP/1.1 204"); }, 60s));
}

// Heads that announce 2 MiB bodies and send none take no memory for them: a
// good reply sent meanwhile is answered.
TEST_F(CallbackServerUnderLoad, AnnouncedBodiesThatNeverComeTakeNoMemory) {
    const auto port = start(secret);
    std::vector<std::unique_ptr<RawClient>> announcers;
    for (int i = 0; i < 8; ++i) {
        announcers.push_back(std::make_unique<RawClient>(client_io, port));
        announcers.back()->send(signed_post(reply_of_size(2 * 1024 * 1024)));
    }
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(post_reply(port, R"({"kind":"final","text":"through"})").status, 204u);
    }
    EXPECT_EQ(callback::get_callback_replies(state()).value().size(), 8u);
}

// A local process that keeps `clients` connections open, silent or each
// trickling a request head that never ends, and opens another whenever the
// server closes one.
class ReconnectingFlood {
public:
    enum class Behaviour { silent, trickling };
    explicit ReconnectingFlood(std::uint16_t port, int clients = 80, Behaviour behaviour = Behaviour::silent)
        : thread_([this, port, clients, behaviour] { run(port, clients, behaviour); }) {}
    ~ReconnectingFlood() {
        on_ = false;
        thread_.join();
    }
    int reconnects() const { return reconnects_.load(); }

private:
    void run(std::uint16_t port, int clients, Behaviour behaviour) {
        boost::asio::io_context io;
        std::vector<std::unique_ptr<tcp::socket>> sockets;
        std::vector<std::size_t> sent;
        auto open = [&] {
            auto socket = std::make_unique<tcp::socket>(io);
            boost::system::error_code ignored;
            socket->connect({boost::asio::ip::address_v4::loopback(), port}, ignored);
            return socket;
        };
        for (int i = 0; i < clients; ++i) sockets.push_back(open());
        sent.assign(sockets.size(), 0);
        const std::string head_start = "POST /reply HTTP/1.1\r\nHost: x\r\nX-Trickle: ";
        std::vector<pollfd> watched(sockets.size());
        // Bounded: the replies of a test are done long before.
        for (int round = 0; on_ && round < 200'000; ++round) {
            for (std::size_t i = 0; i < sockets.size(); ++i) watched[i] = {sockets[i]->native_handle(), POLLIN, 0};
            // Wakes as soon as the server closes one (or answers a refusal).
            ::poll(watched.data(), watched.size(), 1);
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                if (watched[i].revents != 0) {
                    sockets[i] = open();
                    sent[i] = 0;
                    ++reconnects_;
                    continue;
                }
                if (behaviour != Behaviour::trickling) continue;
                const char next = sent[i] < head_start.size() ? head_start[sent[i]] : 'a';
                if (::send(sockets[i]->native_handle(), &next, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++sent[i];
            }
        }
    }

    std::atomic<bool> on_{true};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

// Floods of local clients, silent or trickling heads and reconnecting when
// dropped, while the agent posts its replies, each on a fresh connection as
// a client without keep-alive does: none is lost.
TEST_F(CallbackServerUnderLoad, NoReplyOnAFreshConnectionIsLostToAFlood) {
    struct Flood {
        const char* name;
        int clients;
        ReconnectingFlood::Behaviour behaviour;
    };
    const Flood floods[] = {
        {"200 silent clients", 200, ReconnectingFlood::Behaviour::silent},
        {"100 clients trickling a head", 100, ReconnectingFlood::Behaviour::trickling},
    };
    const auto port = start(secret);
    for (const auto& flood_case : floods) {
        SCOPED_TRACE(flood_case.name);
        const std::size_t announced = events_named("agent.reply").size();
        ReconnectingFlood flood(port, flood_case.clients, flood_case.behaviour);
        // Past the cap: the server is closing the flood's connections.
        ASSERT_TRUE(wait_until([&] { return flood.reconnects() > 0; }, 30s));
        for (int i = 0; i < 30; ++i) {
            const auto answer = post_reply(port, R"({"kind":"final","text":"heard )" + std::to_string(i) + R"("})");
            EXPECT_EQ(answer.status, 204u) << "reply " << i << " lost: " << answer.error;
        }
        const auto stored = callback::get_callback_replies(state()).value();
        ASSERT_EQ(stored.size(), callback::reply_store_capacity);
        EXPECT_EQ(json::Value::parse(*stored.back())["text"], "heard 29");
        EXPECT_TRUE(wait_until([&] { return events_named("agent.reply").size() == announced + 30; }));
    }
}

// The flood does not keep the agent's replies out.
TEST_F(CallbackServerUnderLoad, RepliesGetThroughAFloodOfReconnectingSilentClients) {
    const auto port = start(secret);
    {
        ReconnectingFlood flood(port);
        // The flood fills the cap before the replies go out.
        ASSERT_TRUE(wait_until([&] { return flood.reconnects() > 0; }, 30s));
        for (int i = 0; i < 24; ++i) {
            SCOPED_TRACE(i);
            // Until its first byte arrives a new connection looks like one of the
            // flood's. A client that a loaded machine holds back between its
            // connect and its write, while the flood turns the whole cap over, is
            // closed unanswered; it sends its reply once more, as a client of a
            // closed connection does. A reply that is read is answered.
            auto answer = post_reply(port, R"({"kind":"final","text":"heard"})");
            if (answer.status == 0) answer = post_reply(port, R"({"kind":"final","text":"heard"})");
            EXPECT_EQ(answer.status, 204u) << answer.error;
        }
    }
    EXPECT_EQ(callback::get_callback_replies(state()).value().size(), 20u);
}

// An agent whose HTTP client keeps its connection for the next reply (as
// the common Python clients do) sends every reply over that one connection,
// and none is lost while the flood turns the rest of the cap over.
TEST_F(CallbackServerUnderLoad, AKeptAliveAgentLosesNoReplyToTheFlood) {
    const auto port = start(secret);
    namespace http = boost::beast::http;
    tcp::socket agent(client_io);
    agent.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::beast::flat_buffer buffer;
    auto send_reply = [&](int index) {
        const std::string body = R"({"kind":"status","text":"r)" + std::to_string(index) + R"("})";
        http::request<http::string_body> request{http::verb::post, "/reply", 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(callback::signature_header, hmac::sign_webhook_body(secret, body));
        request.body() = body;
        request.prepare_payload();
        boost::system::error_code error;
        http::write(agent, request, error);
        http::response<http::string_body> response;
        if (!error) http::read(agent, buffer, response, error);
        return error ? 0u : response.result_int();
    };
    ASSERT_EQ(send_reply(0), 204u) << "the connection has been answered before the flood comes";

    ReconnectingFlood flood(port);
    ASSERT_TRUE(wait_until([&] { return flood.reconnects() > 0; }, 30s));
    int answered = 1;
    for (int i = 1; i < 200; ++i) {
        // Each reply waits until the flood has turned the cap over again,
        // so the kept connection waits at the cap between requests.
        const int seen = flood.reconnects();
        ASSERT_TRUE(wait_until([&] { return flood.reconnects() > seen; }, 30s));
        if (send_reply(i) == 204u) ++answered;
    }
    EXPECT_EQ(answered, 200);
    EXPECT_TRUE(wait_until([&] { return events_named("agent.status").size() == 200; }));
}

TEST_F(CallbackServerUnderLoad, AFullDescriptorTableIsWaitedOutAndServingGoesOn) {
    const auto port = start(secret);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit tight = original;
    tight.rlim_cur = open_descriptors() + 24;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Clients take the last descriptors; the kernel still completes their
    // connections, which the server then cannot accept.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 64; ++i) {
        auto client = std::make_unique<RawClient>(client_io, port);
        if (!client->connected()) break;
        crowd.push_back(std::move(client));
    }
    std::this_thread::sleep_for(200ms);  // the server meets the full table meanwhile
    crowd.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_EQ(post_reply(port, R"({"kind":"status"})").status, 204u);
}

TEST_F(CallbackServerUnderLoad, AThrowingHandlerIsAnswered500AndTheServerGoesOn) {
    const auto port = serve({}, [](const callback::HttpRequest& request) -> callback::HttpResponse {
        if (request.target() == "/throw") throw std::runtime_error("handler fault");
        return callback::HttpResponse{boost::beast::http::status::no_content, request.version()};
    });
    RawClient client(client_io, port);
    client.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.receive(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
    EXPECT_NE(answer.find("internal server error"), std::string::npos);
    EXPECT_TRUE(client.closed_by_server(5s));
    EXPECT_EQ(http_exchange(port, "GET", "/fine").status, 204u);
}

TEST_F(CallbackServerUnderLoad, ExpectContinueIsAnsweredBeforeTheBody) {
    const auto port = start(secret);
    const std::string body = R"({"kind":"final","text":"after continue"})";
    RawClient client(client_io, port);
    client.send(signed_post(body, "Expect: 100-continue\r\n"));
    // The client waits for the go-ahead before it sends the body.
    EXPECT_TRUE(client.receive(5s, "\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
    client.send(body);
    EXPECT_NE(client.receive(5s, "HTTP/1.1 204").find("HTTP/1.1 204"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return events.events().size() == 1; }));

    // A body that is refused anyway gets its refusal instead, and no go-ahead.
    RawClient refused(client_io, port);
    refused.send("POST /reply HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(refused.receive(5s, "\r\n\r\n").starts_with("HTTP/1.1 413")) << "no 100 for a body over 2 MiB";
}

}  // namespace
}  // namespace orvane::hermes::testing
