#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <map>
#include <cstdlib>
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

// At the cap a new connection takes the place of the one that has held its
// place longest without using it: silent, or holding its body back after
// the head, which hears 503 with Retry-After. Only when every connection is
// busy with a request is the new one refused, and it hears the same.
TEST_F(CallbackServerUnderLoad, AtTheCapAConnectionThatHoldsItsPlaceMakesRoom) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::atomic<int> handling{0};
    callback::CallbackAppState handler_state{app, secret, state().replies};
    // Two workers of the runtime's four wait in the handler; the others serve.
    const auto port = serve({.max_connections = 2, .head_deadline = 10min, .request_deadline = 10min},
                            [&](const callback::HttpRequest& request) {
                                if (request.target() != "/hold")
                                    return callback::handle_callback_request(handler_state, request);
                                ++handling;
                                std::unique_lock lock(mutex);
                                released_cv.wait(lock, [&] { return released; });
                                return callback::HttpResponse{boost::beast::http::status::no_content, 11};
                            });
    // The refusal, after the go-ahead a held body had before it.
    auto told_busy = [](RawClient& client) {
        const std::string answer = client.receive(30s, "try again");
        const std::size_t at = answer.find("HTTP/1.1 503");
        return (at == 0 || answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503")) &&
               answer.find("Retry-After: 1\r\n", at) != std::string::npos &&
               answer.find("server busy, try again", at) != std::string::npos;
    };
    // Accepted in the order they connect.
    RawClient silent_first(client_io, port), silent_second(client_io, port);
    RawClient newest(client_io, port);
    EXPECT_TRUE(silent_first.closed_by_server(30s)) << "the oldest silent connection made room";

    // Heads whose go-ahead has come, with their bodies held back.
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<RawClient>(client_io, port));
        holders.back()->send(signed_post(R"({"kind":"status"})", "Expect: 100-continue\r\n"));
        ASSERT_EQ(holders.back()->receive(30s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << "holder " << i;
    }
    EXPECT_TRUE(silent_second.closed_by_server(30s));
    EXPECT_TRUE(newest.closed_by_server(30s));
    RawClient after_holders(client_io, port);
    EXPECT_TRUE(told_busy(*holders[0])) << "the oldest held body made room, and was told";
    EXPECT_TRUE(holders[0]->closed_by_server(30s));

    // Requests in their handler are busy: they are never closed for a newer one.
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<RawClient>(client_io, port));
        busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(wait_until([&] { return handling == i + 1; }, 30s)) << "busy " << i;
    }
    EXPECT_TRUE(told_busy(*holders[1]));
    EXPECT_TRUE(after_holders.closed_by_server(30s));
    RawClient refused(client_io, port);
    refused.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(told_busy(refused)) << "both are busy: the new one is refused";
    EXPECT_TRUE(refused.closed_by_server(30s));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    for (auto& client : busy) EXPECT_TRUE(client->receive(30s, "\r\n\r\n").starts_with("HTTP/1.1 204"));
}

// A body that stops coming is answered 408 at the request deadline (the
// server's own, given here), not closed without a word.
TEST_F(CallbackServerUnderLoad, AWithheldBodyIsAnswered408) {
    const auto port = serve({.request_deadline = 300ms});
    RawClient client(client_io, port);
    client.send("POST /reply HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nx-webhook-signature: sha256=00\r\n\r\n{\"ki");
    const std::string answer = client.receive(30s, "300 ms");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    EXPECT_NE(answer.find("the request's body did not come within 300 ms"), std::string::npos) << answer;
    EXPECT_TRUE(client.closed_by_server(30s));
    EXPECT_EQ(post_reply(port, R"({"kind":"status"})").status, 204u);
}

// An answer to HEAD is a head alone, on every route, so the next answer on
// the same connection reads as its own.
TEST_F(CallbackServerUnderLoad, HeadIsAnsweredWithoutABodyOnEveryRoute) {
    const auto port = start(secret);
    struct Case {
        const char* target;
        const char* status_line;
        const char* length;
    };
    const Case cases[] = {
        {"/health", "HTTP/1.1 405 Method Not Allowed\r\n", "Content-Length: 18\r\n"},
        {"/reply", "HTTP/1.1 405 Method Not Allowed\r\n", "Content-Length: 18\r\n"},
        {"/elsewhere", "HTTP/1.1 404 Not Found\r\n", "Content-Length: 9\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RawClient client(client_io, port);
        client.send(std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string head = client.receive(30s, "\r\n\r\n");
        EXPECT_TRUE(head.starts_with(c.status_line)) << head;
        EXPECT_NE(head.find(c.length), std::string::npos) << "the length a GET's body would have: " << head;
        client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string both = client.receive(30s, R"({"status":"ok"})");
        const std::size_t end_of_head = both.find("\r\n\r\n") + 4;
        EXPECT_EQ(both.substr(end_of_head, 17), "HTTP/1.1 200 OK\r\n") << both;
        EXPECT_TRUE(both.ends_with(R"({"status":"ok"})")) << both;
    }
}

// Messages a careful server refuses are 400; the signature still decides
// what is stored.
TEST_F(CallbackServerUnderLoad, MalformedMessagesAre400) {
    const auto port = start(secret);
    const std::string body = R"({"kind":"final","text":"folded"})";
    const std::string signature = hmac::sign_webhook_body(secret, body);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
        const char* text;
    };
    const Case cases[] = {
        {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "request without a Host header"},
        {"two Host headers", "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400",
         "request with more than one Host header"},
        {"a signature folded over two lines",
         "POST /reply HTTP/1.1\r\nHost: x\r\n" + length + "x-webhook-signature: " + signature.substr(0, 30) +
             "\r\n " + signature.substr(30) + "\r\n\r\n" + body,
         "HTTP/1.1 400", "header lines folded over two lines"},
        {"a folded line of another header",
         "POST /reply HTTP/1.1\r\nHost: x\r\n" + length + "X-Note: one\r\n\ttwo\r\nx-webhook-signature: " + signature +
             "\r\n\r\n" + body,
         "HTTP/1.1 400", "header lines folded over two lines"},
        {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200", R"({"status":"ok"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(client_io, port);
        client.send(c.request);
        const std::string answer = client.receive(30s, c.text);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
    }
    EXPECT_TRUE(callback::get_callback_replies(state()).value().empty()) << "no folded reply is stored";
    EXPECT_EQ(post_reply(port, body).status, 204u);
    EXPECT_EQ(callback::get_callback_replies(state()).value().size(), 1u);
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
    // Every wait below ends as soon as the server answers.
    auto answer_to = [&](const std::string& body) {
        RawClient client(client_io, port);
        client.send(signed_post(body) + body);
        return client.receive(30s, "\r\n\r\n");
    };
    const std::string large = reply_of_size(1024 * 1024), small = R"({"kind":"status"})";
    // Probes wait until the server has read the holders' bytes: a probe
    // taking room meanwhile could leave a holder short of its last piece.
    for (auto& holder : holders)
        ASSERT_TRUE(wait_until([&] { return server_read_everything(port, holder->local_port()); }, 60s));
    const std::string refusal = answer_to(large);
    ASSERT_TRUE(refusal.starts_with("HTTP/1.1 503")) << "no room for a third large body: " << refusal;
    EXPECT_NE(refusal.find("Retry-After: 1\r\n"), std::string::npos);
    EXPECT_NE(refusal.find("server busy, try again"), std::string::npos);
    // A reply of a few KiB comes out of its connection's own reserve.
    EXPECT_TRUE(answer_to(small).starts_with("HTTP/1.1 204"));
    // Once a body is done its memory is free again.
    holders[0]->send(big.substr(big.size() - 1));
    EXPECT_TRUE(holders[0]->receive(30s, "HTTP/1.1 204").starts_with("HTTP/1.1 204"));
    EXPECT_TRUE(wait_until([&] { return answer_to(large).starts_with("HTTP/1.1 204"); }, 60s));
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

// A local process that keeps `clients` connections open and opens another
// whenever the server closes one (or answers it): silent; trickling a
// request head that never ends; sending a whole POST /reply head for a body
// of 100,000 bytes and then a body byte now and then; or sending unsigned
// bodies of 2 MiB as fast as the server takes them.
class ReconnectingFlood {
public:
    enum class Behaviour { silent, trickling, holding_body, large_unsigned };
    explicit ReconnectingFlood(std::uint16_t port, int clients = 80, Behaviour behaviour = Behaviour::silent)
        : thread_([this, port, clients, behaviour] { run(port, clients, behaviour); }) {}
    ~ReconnectingFlood() {
        on_ = false;
        thread_.join();
    }
    int reconnects() const { return reconnects_.load(); }
    // Connections that had sent their whole request head at least once.
    int heads_sent() const { return heads_sent_.load(); }
    // Answers the server gave, by their status.
    int answered(unsigned status) const {
        std::lock_guard lock(mutex_);
        auto found = answers_.find(status);
        return found == answers_.end() ? 0 : found->second;
    }
    // Whether the flood holds the server as it means to: past the cap, or
    // every client into its request.
    bool under_way() const {
        return reconnects() > 0 || heads_sent() >= clients_ || answered(400) + answered(503) > 0;
    }

private:
    static std::string request_of(Behaviour behaviour) {
        switch (behaviour) {
            case Behaviour::silent: return {};
            case Behaviour::trickling: return "POST /reply HTTP/1.1\r\nHost: x\r\nX-Trickle: ";
            case Behaviour::holding_body:
                return "POST /reply HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nx-webhook-signature: sha256=" +
                       std::string(64, '0') + "\r\n\r\n";
            case Behaviour::large_unsigned: {
                constexpr std::size_t size = 2 * 1024 * 1024;
                return "POST /reply HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                       std::string(size, 'u');
            }
        }
        return {};
    }

    // The status of an answer that has begun to come, or 0.
    static unsigned status_of(int descriptor) {
        char head[16];
        const auto got = ::recv(descriptor, head, sizeof head, MSG_DONTWAIT | MSG_PEEK);
        if (got < 12 || std::string_view(head, 9) != "HTTP/1.1 ") return 0;
        return static_cast<unsigned>(std::atoi(std::string(head + 9, 3).c_str()));
    }

    void run(std::uint16_t port, int clients, Behaviour behaviour) {
        clients_ = clients;
        boost::asio::io_context io;
        std::vector<std::unique_ptr<tcp::socket>> sockets;
        std::vector<std::size_t> sent;
        std::vector<bool> whole_head;
        auto open = [&] {
            auto socket = std::make_unique<tcp::socket>(io);
            boost::system::error_code ignored;
            socket->connect({boost::asio::ip::address_v4::loopback(), port}, ignored);
            return socket;
        };
        for (int i = 0; i < clients; ++i) sockets.push_back(open());
        sent.assign(sockets.size(), 0);
        whole_head.assign(sockets.size(), false);
        const std::string request = request_of(behaviour);
        const std::size_t head_size = request.find("\r\n\r\n") == std::string::npos ? 0 : request.find("\r\n\r\n") + 4;
        std::vector<pollfd> watched(sockets.size());
        // Bounded: the replies of a test are done long before.
        for (int round = 0; on_ && round < 200'000; ++round) {
            for (std::size_t i = 0; i < sockets.size(); ++i) watched[i] = {sockets[i]->native_handle(), POLLIN, 0};
            // Wakes as soon as the server closes one (or answers it).
            ::poll(watched.data(), watched.size(), 1);
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                const int descriptor = sockets[i]->native_handle();
                if (watched[i].revents != 0) {
                    if (const unsigned status = status_of(descriptor)) {
                        std::lock_guard lock(mutex_);
                        ++answers_[status];
                    }
                    sockets[i] = open();
                    sent[i] = 0;
                    ++reconnects_;
                    continue;
                }
                switch (behaviour) {
                    case Behaviour::silent: continue;
                    case Behaviour::trickling: {
                        const char next = sent[i] < request.size() ? request[sent[i]] : 'a';
                        if (::send(descriptor, &next, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++sent[i];
                        continue;
                    }
                    case Behaviour::holding_body:
                        // The head at once, then a body byte every hundred rounds.
                        if (sent[i] >= head_size && (round + i) % 100 != 0) continue;
                        break;
                    case Behaviour::large_unsigned: break;
                }
                const std::size_t most = sent[i] < head_size ? head_size - sent[i] : 256 * 1024;
                const std::size_t left = std::min(most, request.size() > sent[i] ? request.size() - sent[i] : 0);
                if (left == 0 && behaviour == Behaviour::large_unsigned) continue;
                const char filler = 'b';
                const char* bytes = left > 0 ? request.data() + sent[i] : &filler;
                const auto count = ::send(descriptor, bytes, std::max<std::size_t>(left, 1), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (count <= 0) continue;
                sent[i] += static_cast<std::size_t>(count);
                if (!whole_head[i] && sent[i] >= head_size) {
                    whole_head[i] = true;
                    ++heads_sent_;
                }
            }
        }
    }

    std::atomic<bool> on_{true};
    std::atomic<int> reconnects_{0};
    std::atomic<int> heads_sent_{0};
    std::atomic<int> clients_{1 << 30};
    mutable std::mutex mutex_;
    std::map<unsigned, int> answers_;
    std::thread thread_;
};

struct FloodCase {
    const char* name;
    int clients;
    ReconnectingFlood::Behaviour behaviour;
};

const FloodCase floods[] = {
    {"200 silent clients", 200, ReconnectingFlood::Behaviour::silent},
    {"100 clients trickling a head", 100, ReconnectingFlood::Behaviour::trickling},
    {"64 clients holding a body back", 64, ReconnectingFlood::Behaviour::holding_body},
    {"100 clients holding a body back", 100, ReconnectingFlood::Behaviour::holding_body},
    {"60 clients sending unsigned 2 MiB bodies", 60, ReconnectingFlood::Behaviour::large_unsigned},
};

// What a flood cost: replies lost, and health checks answered.
struct FloodTally {
    int replies = 0, lost = 0, health_checks = 0, healthy = 0;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    void print(const char* flood, const char* agent) const {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        std::printf("[ figures  ] %s, %s: %d of %d replies lost, %d of %d health checks answered 200 (%lld ms)\n",
                    flood, agent, lost, replies, healthy, health_checks, static_cast<long long>(took.count()));
    }
};

// Floods of local clients, reconnecting when dropped, while the agent posts
// its replies, each on a fresh connection as a client without keep-alive
// does: none is lost, and the health check answers throughout.
TEST_F(CallbackServerUnderLoad, NoReplyOnAFreshConnectionIsLostToAFlood) {
    const auto port = start(secret);
    for (const auto& flood_case : floods) {
        SCOPED_TRACE(flood_case.name);
        const std::size_t announced = events_named("agent.reply").size();
        ReconnectingFlood flood(port, flood_case.clients, flood_case.behaviour);
        ASSERT_TRUE(wait_until([&] { return flood.under_way(); }, 30s));
        FloodTally tally;
        for (int i = 0; i < 30; ++i) {
            const auto answer = post_reply(port, R"({"kind":"final","text":"heard )" + std::to_string(i) + R"("})");
            ++tally.replies;
            if (answer.status != 204u) ++tally.lost;
            EXPECT_EQ(answer.status, 204u) << "reply " << i << " lost: " << answer.error << answer.body;
            if (i % 3 != 0) continue;
            ++tally.health_checks;
            if (http_exchange(port, "GET", "/health").status == 200u) ++tally.healthy;
        }
        tally.print(flood_case.name, "fresh connections");
        EXPECT_EQ(tally.healthy, tally.health_checks);
        const auto stored = callback::get_callback_replies(state()).value();
        ASSERT_EQ(stored.size(), callback::reply_store_capacity);
        EXPECT_EQ(json::Value::parse(*stored.back())["text"], "heard 29");
        EXPECT_TRUE(wait_until([&] { return events_named("agent.reply").size() == announced + 30; }));
    }
}

// The request deadline ends every held body at once, and their clients
// reconnect at once: replies sent as the 408s go out find room all the same.
TEST_F(CallbackServerUnderLoad, NoReplyIsLostWhenTheDeadlineClearsHeldBodiesAtOnce) {
    const auto port = serve({.request_deadline = 300ms});
    ReconnectingFlood flood(port, 64, ReconnectingFlood::Behaviour::holding_body);
    FloodTally tally;
    for (int i = 0; i < 30; ++i) {
        // Every tenth reply waits for the deadline to clear the held bodies.
        if (i % 10 == 0) {
            const int seen = flood.answered(408);
            ASSERT_TRUE(wait_until([&] { return flood.answered(408) > seen; }, 30s));
        }
        const auto answer = post_reply(port, R"({"kind":"final","text":"heard )" + std::to_string(i) + R"("})");
        ++tally.replies;
        if (answer.status != 204u) ++tally.lost;
        EXPECT_EQ(answer.status, 204u) << "reply " << i << " lost: " << answer.error << answer.body;
        ++tally.health_checks;
        if (http_exchange(port, "GET", "/health").status == 200u) ++tally.healthy;
    }
    tally.print("64 clients holding a body back past a 300 ms deadline", "fresh connections");
    EXPECT_EQ(tally.healthy, tally.health_checks);
    EXPECT_EQ(json::Value::parse(*callback::get_callback_replies(state()).value().back())["text"], "heard 29");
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
    namespace http = boost::beast::http;
    const FloodCase kept_alive_floods[] = {
        {"80 silent clients", 80, ReconnectingFlood::Behaviour::silent},
        {"100 clients holding a body back", 100, ReconnectingFlood::Behaviour::holding_body},
        {"60 clients sending unsigned 2 MiB bodies", 60, ReconnectingFlood::Behaviour::large_unsigned},
    };
    const auto port = start(secret);
    for (const auto& flood_case : kept_alive_floods) {
        SCOPED_TRACE(flood_case.name);
        const std::size_t announced = events_named("agent.status").size();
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

        ReconnectingFlood flood(port, flood_case.clients, flood_case.behaviour);
        ASSERT_TRUE(wait_until([&] { return flood.reconnects() > 0; }, 30s));
        FloodTally tally{.replies = 1};
        for (int i = 1; i < 200; ++i) {
            // Each reply waits until the flood has turned the cap over again,
            // so the kept connection waits at the cap between requests.
            const int seen = flood.reconnects();
            ASSERT_TRUE(wait_until([&] { return flood.reconnects() > seen; }, 30s));
            ++tally.replies;
            if (send_reply(i) != 204u) ++tally.lost;
            if (i % 20 == 0) {
                ++tally.health_checks;
                if (http_exchange(port, "GET", "/health").status == 200u) ++tally.healthy;
            }
        }
        tally.print(flood_case.name, "a kept-alive agent");
        EXPECT_EQ(tally.lost, 0);
        EXPECT_EQ(tally.healthy, tally.health_checks);
        EXPECT_TRUE(wait_until([&] { return events_named("agent.status").size() == announced + 200; }));
    }
}

TEST_F(CallbackServerUnderLoad, AFullDescriptorTableIsWaitedOutAndServingGoesOn) {
    const auto port = serve({});
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit tight = original;
    tight.rlim_cur = open_descriptors() + 24;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Clients' sockets take the last descriptors before they connect; the
    // kernel still completes their connections, which the server then
    // cannot accept.
    std::vector<std::unique_ptr<tcp::socket>> crowd;
    for (int i = 0; i < 64; ++i) {
        auto socket = std::make_unique<tcp::socket>(client_io);
        boost::system::error_code error;
        socket->open(tcp::v4(), error);
        if (error) break;
        crowd.push_back(std::move(socket));
    }
    for (auto& socket : crowd) {
        boost::system::error_code ignored;
        socket->connect({boost::asio::ip::address_v4::loopback(), port}, ignored);
    }
    const bool met_the_full_table = wait_until([&] { return control_->accept_rests() > 0; }, 30s);
    crowd.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_TRUE(met_the_full_table);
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
