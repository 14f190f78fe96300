/*
 * Runs the websocket client against a TestServer inside the test and compares what the two ends
 * saw. A test first registers a handler that scripts the server's side, then drives a client
 * coroutine to its end through testkit::run, which leaves its results in locals captured by
 * reference. read_all turns incoming messages into strings, so a whole conversation compares as
 * one list. The server records frames on its own schedule, so a test that doesn't already know
 * they arrived polls with wait_until before it looks at them.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/detail/transport.hpp"
#include "net/websocket.hpp"
#include "run.hpp"
#include "test_server.hpp"

namespace orvane::net {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testkit::TestServer;
using testkit::WsFrame;
using testkit::WsSession;

// Reads until the stream ends (at most 20 messages), describing each message.
awaitable<std::vector<std::string>> read_all(WebSocket& ws) {
    std::vector<std::string> seen;
    // An error doesn't stop the loop, so what the stream reports after it is listed too: a reset
    // gives an error entry and then "end". The bound keeps a stream that returns errors forever
    // from hanging the test.
    for (int i = 0; i < 20; ++i) {
        auto message = co_await ws.read();
        if (!message) {
            seen.push_back("error: " + message.error());
            continue;
        }
        if (auto* text = std::get_if<WsText>(&*message)) seen.push_back("text " + text->data);
        else if (auto* binary = std::get_if<WsBinary>(&*message))
            seen.push_back("binary " + std::to_string(binary->data.size()));
        else if (auto* ping = std::get_if<WsPing>(&*message)) seen.push_back("ping " + ping->payload);
        else if (std::get_if<WsPong>(&*message)) seen.push_back("pong");
        else if (auto* close = std::get_if<WsClose>(&*message))
            seen.push_back("close " + std::to_string(close->code.value_or(0)) + " " + close->reason);
        else {
            // Whatever the branches above don't match counts as the end. A close frame is matched
            // above and the loop goes on, so an orderly closing leaves both a "close" entry and an
            // "end" entry.
            seen.push_back("end");
            break;
        }
    }
    co_return seen;
}

TEST(net_websocket, round_trip_with_a_close_frame) {
    TestServer server;
    const std::string root = server.ws_url() + "/";
    const Headers none;
    // Both receives come before the first send, so the replies start only once the client's audio
    // and its text have been taken in.
    server.on_websocket("/v1/listen", [](WsSession& session) {
        auto audio = session.receive();
        auto close_stream = session.receive();
        session.send_text(R"({"is_final":true})");
        // 70000 is above 65535, the largest payload a 16-bit frame length can state, so this
        // exercises messages beyond that size.
        session.send_binary(std::string(70000, 'x'));
        session.ping("p");
        session.close(1000, "done");
    });
    std::vector<std::string> seen;
    // Starts as a success so that a coroutine that returns early, before the late send, fails the
    // assertion below.
    Status after_close = success();
    // GCC 12 miscompiles braced lists inside coroutine bodies; build them outside.
    const Headers headers{{"Authorization", "Token k"}, {"X-Second", "2"}};
    const std::string url = server.ws_url() + "/v1/listen?model=nova-3";
    testkit::run([&]() -> awaitable<void> {
        auto ws = co_await net::connect(url, headers, 60s);
        EXPECT_TRUE(ws.ok()) << ws.error();
        // The ASSERT macros contain a plain return, which a coroutine can't have, so a failed
        // connect is recorded with EXPECT and left with co_return.
        if (!ws) co_return;
        EXPECT_TRUE((co_await ws->send_binary(std::string(3840000, '\x01'))).ok());
        EXPECT_TRUE((co_await ws->send_text(R"({"type":"CloseStream"})")).ok());
        seen = co_await read_all(*ws);
        // read_all has consumed the close frame and the end by now, so this send has to come back
        // with an error status.
        after_close = co_await ws->send_text("late");
    });
    const std::vector<std::string> expected{"text {\"is_final\":true}", "binary 70000", "ping p", "close 1000 done",
                                            "end"};
    EXPECT_EQ(seen, expected);
    ASSERT_FALSE(after_close.ok());
    EXPECT_EQ(after_close.error(), "sending after closing is not allowed");

    // A failed connect has already left the test at the assertion on after_close, so at(0) finds a
    // request here.
    ASSERT_TRUE(server.wait_until([&] { return server.requests().at(0).ws_messages.size() >= 2; }));
    const auto recorded = server.requests().at(0);
    EXPECT_TRUE(recorded.websocket);
    EXPECT_EQ(recorded.target, "/v1/listen?model=nova-3");
    EXPECT_EQ(recorded.header("Authorization"), "Token k");
    // The caller's headers go out in the order given: X-Second was last in the list and is last in
    // the request.
    EXPECT_EQ(recorded.headers.back(), (Header{"X-Second", "2"}));
    // The client adds no User-Agent of its own when the caller gives none.
    EXPECT_EQ(recorded.header("User-Agent"), std::nullopt);
    ASSERT_GE(recorded.ws_messages.size(), 2u);
    EXPECT_EQ(recorded.ws_messages[0].kind, WsFrame::Kind::binary);
    EXPECT_EQ(recorded.ws_messages[0].data.size(), 3840000u);
    EXPECT_EQ(recorded.ws_messages[1].data, R"({"type":"CloseStream"})");
}

TEST(net_websocket, a_reset_is_an_error_unlike_a_close_frame) {
    TestServer server;
    const std::string root = server.ws_url() + "/";
    const Headers none;
    server.on_websocket("/", [](WsSession& session) {
        session.send_text("one");
        session.receive();  // wait for the client's go-ahead so "one" is read first
        session.reset();
    });
    std::vector<std::string> seen;
    testkit::run([&]() -> awaitable<void> {
        auto ws = co_await net::connect(root, none, 60s);
        EXPECT_TRUE(ws.ok()) << ws.error();
        if (!ws) co_return;
        // Read before the go-ahead is sent, because a reset can discard data that has arrived but
        // was not yet read.
        auto first = co_await ws->read();
        EXPECT_TRUE(first.ok() && std::holds_alternative<WsText>(*first));
        EXPECT_TRUE((co_await ws->send_text("go")).ok());
        seen = co_await read_all(*ws);
    });
    // The lost connection is reported once as an error, and the read after it gives the end. No
    // "close" entry appears, which is how a caller tells a reset from an orderly closing.
    const std::vector<std::string> expected{"error: connection reset without closing handshake", "end"};
    EXPECT_EQ(seen, expected);
}

TEST(net_websocket, client_close_and_drop_as_the_server_sees_them) {
    TestServer server;
    const std::string root = server.ws_url() + "/";
    const Headers none;
    server.on_websocket("/", [](WsSession& session) {
        // Reads on past the close frame until the end is recorded, since the checks below expect
        // the end as the last entry for both clients.
        while (auto frame = session.receive())
            if (frame->kind == WsFrame::Kind::end) break;
    });
    testkit::run([&]() -> awaitable<void> {
        // The connects run one after the other, so this client is requests[0] on the server and
        // the next one is requests[1].
        auto closing = co_await net::connect(root, none, 60s);
        auto dropping = co_await net::connect(root, none, 60s);
        EXPECT_TRUE(closing.ok() && dropping.ok());
        if (!closing || !dropping) co_return;
        // Codes 4000 to 4999 are left to applications by the protocol, so 4000 must reach the
        // server unchanged.
        EXPECT_TRUE((co_await closing->close(4000, "bye")).ok());
        const Status late = co_await closing->send_binary("x");
        // error() is asked for only on a failure. A send that wrongly succeeds yields "" and shows
        // up as a mismatch.
        EXPECT_EQ(late.ok() ? "" : late.error(), "sending after closing is not allowed");
        EXPECT_TRUE((co_await dropping->send_text("before drop")).ok());
        dropping->drop();
        // After a local drop the read gives WsEnd as a normal result, not an error: the caller
        // ended the stream itself.
        auto after_drop = co_await dropping->read();
        EXPECT_TRUE(after_drop.ok() && std::holds_alternative<WsEnd>(*after_drop));
        const Status dropped_send = co_await dropping->send_text("x");
        EXPECT_EQ(dropped_send.ok() ? "" : dropped_send.error(), "sending after closing is not allowed");
    });
    // Works on one snapshot of the requests and tests the size and emptiness first, because it is
    // polled while the server may not have recorded anything for that index.
    auto ended = [&](std::size_t index) {
        auto requests = server.requests();
        return requests.size() > index && !requests[index].ws_messages.empty() &&
               requests[index].ws_messages.back().kind == WsFrame::Kind::end;
    };
    ASSERT_TRUE(server.wait_until([&] { return ended(0) && ended(1); }));
    const auto requests = server.requests();
    const auto& closed = requests[0].ws_messages;
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].kind, WsFrame::Kind::close);
    EXPECT_EQ(closed[0].close_code, 4000);
    EXPECT_EQ(closed[0].data, "bye");
    const auto& dropped = requests[1].ws_messages;
    // Exactly the text and the end: a close frame sent by drop() would make this three.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].data, "before drop");
    EXPECT_EQ(dropped[1].kind, WsFrame::Kind::end);  // no close frame
}

TEST(net_websocket, connect_deadline_covers_every_stage) {
    struct Case {
        const char* stage;
        testkit::ServerOptions options;
        bool stall_handshake;
    };
    const Case cases[] = {
        {"tcp accepted, nothing read", {.silent = true}, false},
        {"tls handshake unanswered", {.tls = true, .silent = true}, false},
        {"upgrade request unanswered", {}, true},
    };
    // The first secure connect of a process loads the system's trust store
    // inside its deadline; a sanitized build on a busy machine can spend the
    // whole deadline there and never reach the stage the case stalls.
    net::detail::client_tls_context();
    // Long enough that even a slow (sanitized, busy) client reaches the
    // stalled stage before it gives up.
    constexpr auto deadline = 3s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        // A new server for each case, so its connection count starts at zero and the check for
        // exactly one holds.
        TestServer server(c.options);
        const std::string root = server.ws_url() + "/";
        const Headers none;
        // The first two cases stall through the server's options. This one lets the connection
        // come up and leaves only the upgrade request without an answer.
        if (c.stall_handshake) server.respond("GET", "/", testkit::Response{.fault = testkit::Fault::never_answer});
        const auto started = std::chrono::steady_clock::now();
        auto ws = testkit::run(
            [&]() -> awaitable<Result<WebSocket>> { co_return co_await net::connect(root, none, deadline); });
        ASSERT_FALSE(ws.ok());
        EXPECT_TRUE(is_timeout(ws.failure())) << ws.error();
        // The clock was read before the connect began, so a shorter time means it gave up early
        // for some other reason. There is no upper limit, as a busy machine may take longer.
        EXPECT_GE(std::chrono::steady_clock::now() - started, deadline);
        // The server counts a connection when its accept runs, which on a busy
        // machine can come after the client has given up.
        EXPECT_TRUE(server.wait_until([&] { return server.connections() == 1; }, 30s)) << server.connections();
    }
}

TEST(net_websocket, handshake_problems_are_reported_before_or_at_connect) {
    EXPECT_EQ(WsHandshakeRequest::from_url("").error(), "invalid URL: relative URL without a base");
    EXPECT_EQ(WsHandshakeRequest::from_url("https://h/").error(), "unsupported URL scheme \"https\"");
    // Normalizing trims the outer spaces, lowercases scheme and host, and drops port 443, the
    // default for wss. The path and query stay as written.
    auto request = WsHandshakeRequest::from_url("  WSS://Api.Example.com:443/v1/realtime?intent=transcription ");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->url().text(), "wss://api.example.com/v1/realtime?intent=transcription");
    // A line break would end the header line and let the rest of the value pass as another header,
    // so the value is refused, and the list must stay empty.
    EXPECT_EQ(request->add_header("Authorization", "Bearer a\nb").error(), "failed to parse header value");
    EXPECT_TRUE(request->headers().empty());

    TestServer server;
    const std::string root = server.ws_url() + "/";
    const Headers none;
    // An ordinary HTTP response in place of the upgrade. The connect error carries the status line
    // but not the body.
    server.respond("GET", "/", testkit::Response::json(401, R"({"error":"bad key"})"));
    auto declined =
        testkit::run([&]() -> awaitable<Result<WebSocket>> { co_return co_await net::connect(root, none, 60s); });
    ASSERT_FALSE(declined.ok());
    EXPECT_EQ(declined.error(), "HTTP error: 401 Unauthorized");
}

TEST(net_websocket, one_coroutine_sends_while_another_reads) {
    using namespace boost::asio::experimental::awaitable_operators;
    TestServer server;
    const std::string root = server.ws_url() + "/";
    const Headers none;
    server.on_websocket("/", [](WsSession& session) {
        // Echoes text until another kind of frame arrives, the end included, or an echo can't be
        // sent.
        while (auto frame = session.receive())
            if (frame->kind != WsFrame::Kind::text || !session.send_text(frame->data)) break;
    });
    constexpr int kPerSender = 40;
    // Each message repeats a single letter, so bytes from the other sender would stand out. The
    // length grows with i, from 20000 to 20039.
    auto payload = [](char tag, int i) { return std::string(20000 + i, tag); };
    int echoes = 0;
    testkit::run(
        [&]() -> awaitable<void> {
            auto ws = co_await net::connect(root, none, 60s);
            EXPECT_TRUE(ws.ok());
            if (!ws) co_return;
            auto sender = [&](char tag) -> awaitable<void> {
                for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE((co_await ws->send_text(payload(tag, i))).ok());
            };
            auto reader = [&]() -> awaitable<void> {
                // Stops at 80 echoes, two senders times 40. The server doesn't close on its own,
                // so one more read would wait for a message that never comes.
                while (echoes < 2 * kPerSender) {
                    auto message = co_await ws->read();
                    if (!message || !std::holds_alternative<WsText>(*message)) break;
                    ++echoes;
                }
            };
            // The && operator runs all three at once and resumes when all have finished, so both
            // senders compete for the stream while the reader uses it.
            co_await (sender('a') && sender('b') && reader());
        },
        4);
    EXPECT_EQ(echoes, 2 * kPerSender);
    const auto received = server.requests().at(0).ws_messages;
    // At least, not exactly: the server may also have recorded the end of the connection after the
    // texts.
    ASSERT_GE(received.size(), static_cast<std::size_t>(2 * kPerSender));
    for (int i = 0; i < 2 * kPerSender; ++i) {
        const auto& data = received[i].data;
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << "message " << i << " is interleaved";
    }
}

}  // namespace
}  // namespace orvane::net

namespace orvane::net {
namespace {

// The provider's close frame arrives while sends are on the wire: the read
// answering it has to wait for the send in flight, and whatever that send's
// fate, the reader must see the stream end and drop() must release it.
TEST(net_websocket, a_close_frame_crossing_sends_ends_the_reader) {
    using namespace boost::asio::experimental::awaitable_operators;
    struct Case {
        const char* name;
        bool tls;
        std::size_t size;
    };
    const Case cases[] = {{"large, ws", false, 4'000'000},
                          {"small, ws", false, 640},
                          {"large, wss", true, 4'000'000},
                          {"small, wss", true, 640}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server({.tls = c.tls});
        // Must come before the connect, or the client would reject the test server's certificate.
        if (c.tls) server.trust_in_client();
        const std::string root = server.ws_url() + "/";
        const Headers none;
        // Closes after the first message while the client keeps sending, then reads on so that
        // sends already under way can drain.
        server.on_websocket("/", [](WsSession& session) {
            session.receive();
            session.send_text("last");
            session.close(1000, "bye");
            while (auto frame = session.receive())
                if (frame->kind == WsFrame::Kind::end) break;
        });
        std::vector<std::string> seen;
        // Shared with the sender's loop below, which runs while this is a success; the starting
        // value lets the first send happen.
        Status last_send = success();
        bool reader_finished = false;
        testkit::run(
            [&]() -> awaitable<void> {
                auto ws = co_await net::connect(root, none, 60s);
                EXPECT_TRUE(ws.ok()) << ws.error();
                if (!ws) co_return;
                auto reader = [&]() -> awaitable<void> {
                    seen = co_await read_all(*ws);
                    reader_finished = true;
                };
                auto sender = [&]() -> awaitable<void> {
                    // Until a send meets the closing: on a loaded machine a fixed
                    // number of small sends can all be out before the close frame.
                    for (int i = 0; i < 1'000'000 && last_send.ok(); ++i)
                        last_send = co_await ws->send_binary(std::string(c.size, 'x'));
                    ws->drop();
                };
                auto executor = co_await boost::asio::this_coro::executor;
                boost::asio::steady_timer bound(executor, 10s);
                // Nothing runs yet: the operators only combine the awaitables, which start when
                // the result is awaited.
                auto both = reader() && sender();
                // Whichever side finishes first cancels the other. If the reader hangs, the timer
                // wins after 10 s, reader_finished stays false and the test fails instead of
                // blocking.
                auto bounded = std::move(both) || bound.async_wait(boost::asio::use_awaitable);
                co_await std::move(bounded);
            },
            4);
        EXPECT_TRUE(reader_finished);
        EXPECT_EQ(last_send.ok() ? "" : last_send.error(), "sending after closing is not allowed");
        ASSERT_FALSE(seen.empty());
        // Only the last entry is fixed. What comes before it depends on how the close frame and
        // the sends cross.
        EXPECT_EQ(seen.back(), "end");
    }
}

}  // namespace
}  // namespace orvane::net
