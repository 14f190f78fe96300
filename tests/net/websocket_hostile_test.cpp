// The WebSocket client against peers that break the rules: every call must
// come back, with the stream ending as what it is.
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "hostile_peer.hpp"
#include "net/websocket.hpp"
#include "run.hpp"

namespace orvane::net {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testkit::HostilePeer;

constexpr WsLimits kShortLimits{.max_message_bytes = 1024 * 1024, .send_timeout = 300ms, .close_timeout = 300ms};

std::string describe(const Result<WsMessage>& message) {
    if (!message) return "error: " + message.error();
    if (auto* text = std::get_if<WsText>(&*message)) return "text " + text->data;
    if (auto* binary = std::get_if<WsBinary>(&*message)) return "binary " + std::to_string(binary->data.size());
    if (auto* close = std::get_if<WsClose>(&*message))
        return "close " + std::to_string(close->code.value_or(0)) + " " + close->reason;
    if (std::holds_alternative<WsEnd>(*message)) return "end";
    return "control";
}

// Reads until the stream ends, at most eight messages, describing each.
awaitable<std::vector<std::string>> read_to_end(WebSocket& ws) {
    std::vector<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        seen.push_back(describe(co_await ws.read()));
        if (seen.back() == "end") break;
    }
    co_return seen;
}

awaitable<Result<WebSocket>> connect_to(const HostilePeer& peer) {
    const Headers none;
    co_return co_await net::connect(peer.url(), none, 60s, kShortLimits);
}

// The peer sends its last result and its close frame, then either drops the
// connection at once or neither answers nor ends it: both are a closed stream,
// and the client does not wait for the silent peer to end the connection.
TEST(net_websocket_hostile, a_close_frame_ends_the_stream_whatever_follows_it) {
    struct Case {
        const char* name;
        bool drop_at_once;
    };
    for (const Case c : {Case{"dropped at once", true}, Case{"left open and unread", false}}) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> client_done{false};
        bool held_until_the_client_was_done = true;
        bool client_ended = true;
        HostilePeer peer([&](HostilePeer::Session& s) {
            boost::beast::flat_buffer request;
            s.ws().read(request);
            s.send_frame(0x1, R"({"is_final":true})");
            s.send_close_frame(1000, "done");
            if (c.drop_at_once) {
                s.drop();
                return;
            }
            held_until_the_client_was_done = s.hold_until(client_done, 60s);
            client_ended = s.wait_for_client_end(60s);
        });
        std::vector<std::string> seen;
        testkit::run([&]() -> awaitable<void> {
            auto ws = co_await connect_to(peer);
            EXPECT_TRUE(ws.ok()) << ws.error();
            if (!ws) co_return;
            EXPECT_TRUE((co_await ws->send_text(R"({"type":"CloseStream"})")).ok());
            seen = co_await read_to_end(*ws);
        });
        client_done = true;
        const std::vector<std::string> expected{"text {\"is_final\":true}", "close 1000 done", "end"};
        EXPECT_EQ(seen, expected);
        peer.wait();
        EXPECT_TRUE(held_until_the_client_was_done);
        EXPECT_TRUE(client_ended);
    }
}

// A peer that stops reading: sends fail after the send timeout, and a close
// frame that is never answered does not hold close() either.
TEST(net_websocket_hostile, a_peer_that_stops_reading_costs_a_bounded_time) {
    std::atomic<bool> client_done{false};
    HostilePeer send_peer([&](HostilePeer::Session& s) { s.hold_until(client_done, 60s); });
    Status failed_send = success();
    int sends = 0;
    std::vector<std::string> after;
    Status late_send = success();
    testkit::run([&]() -> awaitable<void> {
        auto ws = co_await connect_to(send_peer);
        EXPECT_TRUE(ws.ok()) << ws.error();
        if (!ws) co_return;
        // The peer never reads, so the socket buffers fill and a send stalls.
        while (failed_send.ok() && sends < 1000) {
            failed_send = co_await ws->send_binary(std::string(512 * 1024, 'x'));
            ++sends;
        }
        after = co_await read_to_end(*ws);
        late_send = co_await ws->send_text("late");
    });
    client_done = true;
    EXPECT_LT(sends, 1000);
    EXPECT_EQ(failed_send.ok() ? "" : failed_send.error(), "send timed out");
    const std::vector<std::string> expected_after{"error: send timed out", "end"};
    EXPECT_EQ(after, expected_after);
    EXPECT_EQ(late_send.ok() ? "" : late_send.error(), "sending after closing is not allowed");

    // A peer that reads, only slowly: the send takes many times the timeout
    // and still goes through, since something goes out all the time.
    std::atomic<bool> slow_done{false};
    HostilePeer slow_peer([&](HostilePeer::Session& s) {
        std::vector<char> chunk(1024 * 1024);
        boost::system::error_code error;
        while (!slow_done && !error) {
            s.ws().next_layer().read_some(boost::asio::buffer(chunk), error);
            std::this_thread::sleep_for(20ms);
        }
    });
    Status slow_send = fail("not sent");
    testkit::run([&]() -> awaitable<void> {
        // At most 1 MiB each 20 ms: 64 MiB take longer than the timeout.
        const Headers none;
        WsLimits limits = kShortLimits;
        limits.send_timeout = 1s;
        auto ws = co_await net::connect(slow_peer.url(), none, 60s, limits);
        EXPECT_TRUE(ws.ok()) << ws.error();
        if (ws) slow_send = co_await ws->send_binary(std::string(64 * 1024 * 1024, 'x'));
    });
    slow_done = true;
    EXPECT_TRUE(slow_send.ok()) << slow_send.error();

    std::atomic<bool> close_done{false};
    HostilePeer close_peer([&](HostilePeer::Session& s) { s.hold_until(close_done, 60s); });
    Status closed = success();
    testkit::run([&]() -> awaitable<void> {
        auto ws = co_await connect_to(close_peer);
        EXPECT_TRUE(ws.ok()) << ws.error();
        if (ws) closed = co_await ws->close(1000, "bye");
    });
    close_done = true;
    EXPECT_EQ(closed.ok() ? "" : closed.error(), "close handshake timed out");
}

// A flood of pings between two messages is answered, but only a few of them
// are kept for the reader. The peer waits for the client's end as long as a
// loaded machine may take to answer 20,000 pings: the wait ends with the
// client, so only a failing run pays for it.
TEST(net_websocket_hostile, a_flood_of_pings_is_not_kept) {
    HostilePeer peer([](HostilePeer::Session& s) {
        std::string flood;
        for (int i = 0; i < 20'000; ++i) flood += std::string("\x89\x04ping", 6);
        boost::asio::write(s.ws().next_layer(), boost::asio::buffer(flood));
        s.send_frame(0x1, "after");
        s.send_close_frame(1000, "");
        s.wait_for_client_end(60s);
    });
    std::size_t pings = 0;
    std::vector<std::string> rest;
    testkit::run([&]() -> awaitable<void> {
        auto ws = co_await connect_to(peer);
        EXPECT_TRUE(ws.ok()) << ws.error();
        if (!ws) co_return;
        for (;;) {
            auto message = co_await ws->read();
            if (message && std::holds_alternative<WsPing>(*message)) {
                ++pings;
                continue;
            }
            rest.push_back(describe(message));
            if (rest.back() == "end" || rest.size() > 4) break;
        }
    });
    EXPECT_LE(pings, 64u);
    EXPECT_GE(pings, 1u);
    const std::vector<std::string> expected{"text after", "close 1000 ", "end"};
    EXPECT_EQ(rest, expected);
}

// A broken frame or an oversized message fails the read as what it is, and
// the read comes back even though the peer keeps the connection (and keeps
// sending); the client tells the peer why with its close code.
TEST(net_websocket_hostile, protocol_violations_and_oversized_messages_fail_the_read) {
    struct Case {
        const char* name;
        std::function<void(HostilePeer::Session&)> offend;
        std::string error;
        std::uint16_t close_code;
    };
    const Case cases[] = {
        {"reserved opcode", [](HostilePeer::Session& s) { s.send_frame(0x3, "x"); },
         "protocol violation: the WebSocket frame contained an illegal opcode", 1002},
        {"continuation without a start", [](HostilePeer::Session& s) { s.send_frame(0x0, "x"); },
         "protocol violation: the WebSocket continuation frame was unexpected", 1002},
        {"one frame over the limit", [](HostilePeer::Session& s) { s.send_frame_head(0x2, 2 * 1024 * 1024); },
         "message is larger than the 1 MiB limit", 1009},
        {"an endless fragmented message",
         [](HostilePeer::Session& s) {
             const std::string piece(64 * 1024, 'x');
             bool sent = s.send_frame(0x1, piece, false);
             for (int i = 0; sent && i < 4096; ++i) sent = s.send_frame(0x0, piece, false);
         },
         "message is larger than the 1 MiB limit", 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> client_done{false};
        bool held_until_the_client_was_done = false;
        bool client_ended = false;
        std::optional<std::uint16_t> close_code;
        HostilePeer peer([&](HostilePeer::Session& s) {
            s.send_frame(0x1, "fine");
            c.offend(s);
            held_until_the_client_was_done = s.hold_until(client_done, 60s);
            client_ended = s.wait_for_client_end(60s);
            close_code = s.client_close_code();
        });
        std::vector<std::string> seen;
        testkit::run([&]() -> awaitable<void> {
            auto ws = co_await connect_to(peer);
            EXPECT_TRUE(ws.ok()) << ws.error();
            if (ws) seen = co_await read_to_end(*ws);
        });
        client_done = true;
        const std::vector<std::string> expected{"text fine", "error: " + c.error, "end"};
        EXPECT_EQ(seen, expected);
        peer.wait();
        EXPECT_TRUE(held_until_the_client_was_done);
        EXPECT_TRUE(client_ended);
        // The endless sender's own writes may fail before the close frame
        // is read; the code matters where the peer read it.
        if (close_code) {
            EXPECT_EQ(*close_code, c.close_code);
        }
    }
}

// Peers that flood one endless fragmented message and never read: in big
// pieces the message passes the size limit, in empty pieces it never does.
// Either way every read and close comes back within the close timeout's
// reach, with the stream ended, however long the peer would go on.
TEST(net_websocket_hostile, an_endless_fragmented_flood_does_not_hold_the_teardown) {
    constexpr int sessions = 8;
    for (const std::size_t piece_size : {std::size_t{64 * 1024}, std::size_t{0}}) {
        SCOPED_TRACE(piece_size);
        std::atomic<bool> client_done{false};
        std::vector<std::unique_ptr<HostilePeer>> peers;
        for (int i = 0; i < sessions; ++i) {
            peers.push_back(std::make_unique<HostilePeer>([&client_done, piece_size](HostilePeer::Session& s) {
                const std::string piece(piece_size, 'x');
                bool sent = s.send_frame(0x1, "fine", true) && s.send_frame(0x1, piece, false);
                // Ends when the client ends the connection; bounded all the same.
                for (long i = 0; sent && !client_done && i < 50'000'000; ++i) sent = s.send_frame(0x0, piece, false);
            }));
        }
        std::atomic<int> finished{0};
        std::vector<std::string> outcomes(sessions);
        const auto started = std::chrono::steady_clock::now();
        testkit::run(
            [&]() -> awaitable<void> {
                auto executor = co_await boost::asio::this_coro::executor;
                for (int i = 0; i < sessions; ++i) {
                    boost::asio::co_spawn(
                        executor,
                        [&, i]() -> awaitable<void> {
                            auto ws = co_await connect_to(*peers[i]);
                            if (!ws) {
                                outcomes[i] = "connect: " + ws.error();
                            } else {
                                const std::string first = describe(co_await ws->read());
                                std::string second;
                                if (piece_size == 0) {
                                    // Never too large: only our close ends it.
                                    auto closing = ws->close(1000, "bye");
                                    const Status closed = co_await std::move(closing);
                                    second = closed.ok() ? "closed" : closed.error();
                                } else {
                                    second = describe(co_await ws->read());
                                }
                                outcomes[i] = first + " / " + second + " / " + describe(co_await ws->read());
                            }
                            ++finished;
                        },
                        boost::asio::detached);
                }
                boost::asio::steady_timer wait(executor);
                while (finished < sessions) {
                    wait.expires_after(10ms);
                    co_await wait.async_wait(boost::asio::use_awaitable);
                }
            },
            2);
        client_done = true;
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string expected = piece_size == 0
                                         ? "text fine / close handshake timed out / error: close handshake timed out"
                                         : "text fine / error: message is larger than the 1 MiB limit / end";
        for (int i = 0; i < sessions; ++i) EXPECT_EQ(outcomes[i], expected) << "session " << i;
        // Each session's deadlines are 300 ms; a loaded machine gets ample room.
        EXPECT_LT(took, 30s);
        peers.clear();
    }
}

}  // namespace
}  // namespace orvane::net

#include "test_server.hpp"

namespace orvane::net {
namespace {

// The same ending through TLS, where the drop also cuts the TLS stream short.
TEST(net_websocket_hostile, a_close_frame_and_a_drop_end_a_secure_stream_too) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        testkit::TestServer server({.tls = tls});
        if (tls) server.trust_in_client();
        server.on_websocket("/", [](testkit::WsSession& session) {
            session.receive();
            session.send_text("last");
            session.close_and_drop(1000, "done");
        });
        const std::string root = server.ws_url() + "/";
        const Headers none;
        std::vector<std::string> seen;
        testkit::run([&]() -> awaitable<void> {
            auto ws = co_await net::connect(root, none, 60s, kShortLimits);
            EXPECT_TRUE(ws.ok()) << ws.error();
            if (!ws) co_return;
            EXPECT_TRUE((co_await ws->send_text("go")).ok());
            seen = co_await read_to_end(*ws);
        });
        const std::vector<std::string> expected{"text last", "close 1000 done", "end"};
        EXPECT_EQ(seen, expected);
    }
}

}  // namespace
}  // namespace orvane::net
