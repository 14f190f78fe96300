// Peers that stall, trickle or vanish: every call ends within its bounds with
// a text that names the peer and the bound, and leaves no descriptor open.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/http_client.hpp"
#include "run.hpp"
#include "stalling_http_peer.hpp"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testkit::StallingHttpPeer;
using Connection = StallingHttpPeer::Connection;
using Clock = std::chrono::steady_clock;

constexpr auto trickle_gap = 20ms;  // the peer's pace, far inside every idle bound below

const std::string head_of_1000 = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 1000\r\n\r\n";

HttpRequest bounded(const StallingHttpPeer& peer, CallBounds bounds, std::string body = {}) {
    HttpRequest request{
        .method = body.empty() ? "GET" : "POST", .url = peer.base_url() + "/x", .body = std::move(body)};
    request.bound_by(bounds);
    request.peer = "the test peer";
    return request;
}

struct HostileCase {
    const char* name;
    StallingHttpPeer::Script script;
    CallBounds bounds;
    std::string upload;
    std::string error;
    std::chrono::milliseconds ended_by;
};

TEST(net_http_bounds, each_hostile_peer_ends_its_call_at_the_bound_that_names_it) {
    const std::string long_head =
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300, 'p') + "\r\nContent-Length: 0\r\n\r\n";
    const HostileCase cases[] = {
        {"silent after accept",
         [](Connection& c) { c.read_request_head(), c.hold(); },
         {300ms, 60s},
         {},
         "the test peer did not answer within 300 ms",
         300ms},
        {"head a byte at a time, past the total bound",
         [&](Connection& c) { c.read_request_head() && c.trickle(long_head, trickle_gap); },
         {60s, 400ms},
         {},
         "the test peer did not finish answering within 400 ms",
         400ms},
        {"head a byte at a time, past one idle bound",
         [&](Connection& c) { c.read_request_head() && c.trickle(long_head, trickle_gap); },
         {400ms, 60s},
         {},
         "the test peer did not answer within 400 ms",
         400ms},
        {"body a byte at a time",
         [&](Connection& c) {
             c.read_request_head() && c.send(head_of_1000) && c.trickle(std::string(1000, 'b'), trickle_gap);
         },
         {60s, 400ms},
         {},
         "the test peer did not finish answering within 400 ms",
         400ms},
        {"chunked body without end",
         [](Connection& c) {
             if (!c.read_request_head() || !c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
             while (c.trickle("1\r\nx\r\n", trickle_gap)) {}
         },
         {60s, 400ms},
         {},
         "the test peer did not finish answering within 400 ms",
         400ms},
        // The peer's first bytes must come within the idle bound for the
        // call to reach the stage it tests: a bound a loaded machine does
        // not pass by chance before then.
        {"silent mid-body",
         [&](Connection& c) {
             c.read_request_head() && c.send(head_of_1000 + std::string(500, 'b'));
             c.hold();
         },
         {2s, 60s},
         {},
         "the test peer went silent for 2 s mid-answer",
         2s},
        {"vanishes mid-body",
         [&](Connection& c) {
             c.read_request_head() && c.send(head_of_1000 + std::string(500, 'b'));
             c.vanish();
         },
         {60s, 60s},
         {},
         "connection closed before the whole message arrived",
         0ms},
        // More than loopback's socket buffers hold, so the writes stall; the
        // connection is made within the bound however busy the machine is.
        {"takes no more of an upload",
         [](Connection& c) { c.hold(); },
         {2s, 60s},
         std::string(48 << 20, 'u'),
         "the test peer stopped taking the request for 2 s",
         2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted without the peer, whose own sockets close with it.
        const int before = testkit::open_descriptor_count();
        auto peer = std::make_unique<StallingHttpPeer>(c.script);
        const auto started = Clock::now();
        auto response = testkit::run([&]() -> awaitable<Result<HttpResponse>> {
            auto request = bounded(*peer, c.bounds, c.upload);
            co_return co_await net::request(std::move(request));
        });
        const auto took = Clock::now() - started;
        peer.reset();
        EXPECT_EQ(testkit::open_descriptor_count(), before);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), c.error);
        if (c.ended_by > 0ms) {
            EXPECT_EQ(response.error_kind(), FailureKind::timed_out);
            EXPECT_GE(took, c.ended_by);
        }
    }
}

// Hung calls used to hold a connection each for good; now each ends, and
// the descriptors with it.
TEST(net_http_bounds, twenty_hung_calls_end_and_release_their_descriptors) {
    const int before = testkit::open_descriptor_count();
    auto peer = std::make_unique<StallingHttpPeer>([](Connection& c) { c.read_request_head(), c.hold(); });
    std::vector<std::string> errors;
    {
        boost::asio::io_context io;  // its own descriptors go with it
        for (int i = 0; i < 20; ++i) {
            boost::asio::co_spawn(
                io,
                [&]() -> awaitable<void> {
                    auto request = bounded(*peer, {300ms, 60s});
                    auto response = co_await net::request(std::move(request));
                    errors.push_back(response.ok() ? "answered" : response.error());
                },
                boost::asio::detached);
        }
        io.run();
    }
    EXPECT_EQ(errors, std::vector<std::string>(20, "the test peer did not answer within 300 ms"));
    peer.reset();
    EXPECT_EQ(testkit::open_descriptor_count(), before);
}

// A caller's own bounds for a body read piece by piece keep their plain word.
TEST(net_http_bounds, a_piecewise_read_with_its_own_bounds_reads_timed_out) {
    StallingHttpPeer peer([&](Connection& c) {
        c.read_request_head() && c.send(head_of_1000 + "bb");
        c.hold();
    });
    auto piece = testkit::run([&]() -> awaitable<Result<std::string>> {
        auto request = bounded(peer, {60s, 60s});
        auto pending = co_await net::send(std::move(request));
        if (!pending) co_return pending.failure();
        std::string body;
        while (true) {
            auto next = co_await pending->read_body_chunk(300ms);
            if (!next) co_return next.failure();
            if (!*next) co_return body;
            body += **next;
        }
    });
    ASSERT_FALSE(piece.ok());
    EXPECT_EQ(piece.error(), "timed out");
}

TEST(net_http_bounds, durations_read_as_a_person_says_them) {
    EXPECT_EQ(duration_text(15s), "15 s");
    EXPECT_EQ(duration_text(2min), "2 min");
    EXPECT_EQ(duration_text(1500ms), "1.5 s");
    EXPECT_EQ(duration_text(300ms), "300 ms");
    EXPECT_EQ(duration_text(90s), "90 s");
}

}  // namespace
}  // namespace orvane::net
