/*
 * Tests the client code that posts signed turns to a Hermes gateway, checks its health and
 * discovers its address. The network calls are awaitables, and `run` drives them to their end on a
 * private event loop, so the test bodies read as sequential code. The peers are local: FakeGateway
 * records turns and health requests, StallingHttpPeer plays scripts that hang or trickle, and one
 * test answers from a raw socket. Discovery draws its candidates from an override, the default
 * port 8644 and the output of `ss`. FakeSocketTool replaces that program through PATH, so it must
 * stay in scope while candidates are collected.
 */
#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "hermes/client.hpp"
#include "hermes/hmac.hpp"
#include "tests/hermes/fake_gateway.hpp"
#include "tests/kit/stalling_http_peer.hpp"

namespace orvane::hermes::client {
namespace {

using testing::FakeGateway;
using testing::FakeGatewayOptions;
using testing::HealthMode;

// Blocks the calling thread until the task has finished. The result passes through an optional, so
// T needs no default constructor.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> outcome;
    boost::asio::co_spawn(
        io,
        [&, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            outcome.emplace(co_await std::move(task));
        },
        [](std::exception_ptr error) {
            // Rethrowing here lets the exception leave io.run(), so the empty optional below is
            // never dereferenced after a failure.
            if (error) std::rethrow_exception(error);
        });
    io.run();
    return std::move(*outcome);
}

// A request that passes validation, which the tests then spoil or extend one field at a time. The
// blanks around the text are deliberate: the body test expects them to arrive untrimmed. Route,
// locale, callback and history keep their defaults.
HermesTurnRequest turn_to(const std::string& base) {
    HermesTurnRequest request;
    request.base_url = base;
    request.secret = "subscription-secret";
    request.text = " hello ";
    request.chat_id = "c1";
    request.turn_id = "t1";
    return request;
}

// Port 0 lets the system pick a free port. The acceptor closes on return, so a later connection is
// refused as long as nobody else has bound that port.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

TEST(HermesTurnPost, SendsTheSignedBodyWithItsFourHeaders) {
    FakeGateway gateway({});
    // The blank in front and the two slashes and tab behind must all be gone from the URL in the
    // result.
    auto request = turn_to(" " + gateway.base_url() + "//\t");
    // The quotes must be escaped in the JSON, while the é must stay as plain UTF-8. The phase "x"
    // shows that an arbitrary phase is passed through.
    request.history = std::vector<HermesConversationEntry>{{"user", "hi \"there\"", "final"}, {"assistant", "é", "x"}};
    // The two clock readings bracket the call, so captured_at can be checked without knowing its
    // exact value.
    const auto before = std::chrono::system_clock::now();
    const auto result = run(send_hermes_test_turn(request));
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(json::dump(to_json(result.value())),
              R"({"url":")" + gateway.base_url() +
                  R"(/webhooks/orvane","status":202,"accepted":true,"responsePreview":"{\"status\":\"accepted\"}"})");

    const auto turns = gateway.turns();
    ASSERT_EQ(turns.size(), 1u);
    const auto& turn = turns[0];
    EXPECT_EQ(turn.target, "/webhooks/orvane");
    EXPECT_TRUE(turn.signature_valid);

    // get<std::string> holds the field to being a JSON string, although it carries a number of
    // seconds.
    const std::string captured = json::Value::parse(turn.body)["meta"]["captured_at"].get<std::string>();
    // Stops the test before stoll could quietly accept a number followed by other text, such as
    // "12.5" read as 12.
    ASSERT_EQ(captured.find_first_not_of("0123456789"), std::string::npos) << captured;
    const auto seconds = std::stoll(captured);
    using std::chrono::duration_cast;
    // Both ends are cut to whole seconds, as captured_at is, so equality must be allowed: a start
    // at 100.9 s and a capture at 100.95 s both give 100.
    EXPECT_GE(seconds, duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(seconds, duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
    // Compares bytes, not parsed JSON, which also fixes the order of the keys and the explicit
    // null for an absent callback. The captured time is spliced in because it differs on each run.
    EXPECT_EQ(turn.body,
              R"({"text":" hello ","chat_id":"c1","turn_id":"t1","meta":{"locale":"en-US","captured_at":")" + captured +
                  R"(","callback_url":null,"history":[{"role":"user","text":"hi \"there\"","phase":"final"},)"
                  R"({"role":"assistant","text":"é","phase":"x"}]}})");

    // Keeps the headers under test and drops whatever else the HTTP library sends. The vector
    // keeps the order of arrival, so the comparison covers order and duplicates too.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : turn.headers)
        if (name.rfind("X-", 0) == 0 || name == "Content-Type") ours.emplace_back(name, value);
    // The signature is computed again over the body as received, so a body changed after signing,
    // even by one byte, would not match.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Type", "application/json"},
        {"X-Hub-Signature-256", hmac::sign_webhook_body("subscription-secret", turn.body)},
        {"X-GitHub-Event", "orvane.turn"},
        {"X-Orvane-Turn-Id", "t1"},
    };
    EXPECT_EQ(ours, expected);
}

TEST(HermesTurnPost, BuildsTheUrlAndMetaFromTheRequest) {
    FakeGateway gateway({});
    struct Case {
        const char* name;
        std::function<void(HermesTurnRequest&)> change;
        std::string target;
        std::string meta;
    };
    const std::string callback = "http://127.0.0.1:1/reply";
    // An empty route or locale is a value of its own and does not fall back to the default: the
    // first case yields "/webhooks/" and the third an empty locale. In the same way, an absent
    // history becomes null while an empty one becomes [].
    const Case cases[] = {
        {"empty route", [](auto& r) { r.route = ""; }, "/webhooks/",
         R"({"locale":"en-US","callback_url":null,"history":null})"},
        {"base with a path", [&](auto& r) { r.base_url = gateway.base_url() + "/hooks/"; }, "/hooks/webhooks/orvane",
         R"({"locale":"en-US","callback_url":null,"history":null})"},
        {"named route, empty locale, callback, empty history",
         [&](auto& r) {
             r.route = "voice";
             r.locale = "";
             r.callback_url = callback;
             r.history = std::vector<HermesConversationEntry>{};
         },
         "/webhooks/voice", R"({"locale":"","callback_url":"http://127.0.0.1:1/reply","history":[]})"},
    };
    for (const auto& c : cases) {
        auto request = turn_to(gateway.base_url());
        c.change(request);
        const auto result = run(send_hermes_test_turn(request));
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        // The gateway is shared by the cases and keeps each turn, so the last entry belongs to the
        // request just sent.
        auto meta = json::Value::parse(gateway.turns().back().body)["meta"];
        // The time of capture changes from run to run and is checked in the test above.
        meta.erase("captured_at");
        EXPECT_EQ(gateway.turns().back().target, c.target) << c.name;
        EXPECT_EQ(json::Value::parse(c.meta), meta) << c.name;
    }
    auto blanks = turn_to(gateway.base_url());
    // Unlike the base URL, the route is not trimmed; the blanks show up unencoded in the reported
    // URL.
    blanks.route = " r ";
    const auto result = run(send_hermes_test_turn(blanks));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->url, gateway.base_url() + "/webhooks/ r ") << "the route keeps its blanks";
}

// The cases with two bad fields pin the order of the checks: secret, text, chat_id, turn_id, then
// base_url. For example, an empty text with an ftp base reports the text. The secret of a space
// and U+3000 shows that blank includes white space outside ASCII. One gateway serves the whole
// test, so the count at the end covers each refusal.
TEST(HermesTurnPost, RefusesInOrderBeforeSending) {
    FakeGateway gateway({});
    struct Case {
        const char* name;
        std::function<void(HermesTurnRequest&)> change;
        const char* error;
    };
    // clang-format off
    const Case cases[] = {
        {"blank secret before empty text", [](auto& r) { r.secret = " \u3000"; r.text = ""; }, "secret cannot be empty"},
        {"empty text", [](auto& r) { r.text = "\n"; }, "text cannot be empty"},
        {"empty chat and turn", [](auto& r) { r.chat_id = ""; r.turn_id = ""; }, "chat_id cannot be empty"},
        {"empty turn", [](auto& r) { r.turn_id = " "; }, "turn_id cannot be empty"},
        {"text before base URL", [](auto& r) { r.text = ""; r.base_url = "ftp://x"; }, "text cannot be empty"},
        {"blank base URL", [](auto& r) { r.base_url = "  "; }, "base_url cannot be empty"},
        {"no scheme", [](auto& r) { r.base_url = "127.0.0.1:8644"; }, "base_url must start with http:// or https://"},
        {"capital scheme", [](auto& r) { r.base_url = "HTTP://127.0.0.1:8644"; },
         "base_url must start with http:// or https://"},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto request = turn_to(gateway.base_url());
        c.change(request);
        const auto result = run(send_hermes_test_turn(request));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    auto broken = turn_to(gateway.base_url());
    // The turn id travels in a header, where CR LF would begin a new header line. It is not blank,
    // so it passes the checks above and the post itself has to fail, which gives the error a
    // different prefix.
    broken.turn_id = "t\r\nX-Injected: 1";
    const auto refused = run(send_hermes_test_turn(broken));
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 tests for a prefix. The rest of the message is left open, since it
    // comes from the lower layer.
    EXPECT_EQ(refused.error().rfind("failed to post turn to Hermes: ", 0), 0u) << refused.error();
    const auto unreachable = run(send_hermes_test_turn(turn_to("http://127.0.0.1:" + std::to_string(closed_port()))));
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().rfind("failed to post turn to Hermes: ", 0), 0u) << unreachable.error();
    EXPECT_TRUE(gateway.turns().empty()) << "nothing reached the gateway";
}

// The default written out with blanks and slashes must give the same string as no value at all,
// because candidates are compared in this form to drop duplicates. A path survives; only its
// trailing slash goes.
TEST(HermesTurnPost, DefaultBaseUrlNormalisesLikeAnAbsentOne) {
    EXPECT_EQ(normalized_base_url(std::nullopt).value(), "http://127.0.0.1:8644");
    EXPECT_EQ(normalized_base_url(std::string(" http://127.0.0.1:8644/// ")).value(), "http://127.0.0.1:8644");
    EXPECT_EQ(normalized_base_url(std::string("https://h/p/")).value(), "https://h/p");
}

TEST(HermesTurnPost, EveryStatusIsAResult) {
    std::string long_body;
    // Each round adds two characters in three bytes, 600 characters and 900 bytes in all. The
    // preview stops at 500 characters, which is 250 rounds or 750 bytes, so a limit counted in
    // bytes would fail the last case.
    for (int i = 0; i < 300; ++i) long_body += "éa";
    struct Case {
        unsigned status;
        std::string body;
        bool accepted;
        std::string preview;
    };
    // An answer with any of these statuses is a result, not an error; accepted only tells whether
    // the status is in the 200 range, with 300 as the first value outside it.
    const Case cases[] = {
        {500, "boom", false, "boom"},
        {204, "", true, ""},
        {300, "moved", false, "moved"},
        {401, "", false, "invalid signature"},  // signed with another secret
        {200, long_body, true, long_body.substr(0, 750)},  // 500 characters, 750 bytes
    };
    for (const auto& c : cases) {
        FakeGatewayOptions options;
        options.turn_status = c.status;
        options.turn_answer = c.body;
        // The gateway now checks against a different secret than the one the request is signed
        // with, so it produces the 401 and its text by itself and the empty turn_answer is not
        // used.
        if (c.status == 401) options.subscription_secret = "another";
        FakeGateway gateway(options);
        const auto result = run(send_hermes_test_turn(turn_to(gateway.base_url())));
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->accepted, c.accepted) << c.status;
        EXPECT_EQ(result->response_preview, c.preview) << c.status;
    }
}

// Any local process may answer on the gateway's port. One that announces a
// body of 10^15 bytes and never sends it gets an error, not a reserved
// petabyte or an answer that never comes.
TEST(HermesTurnPost, AnAnswerAnnouncingAHugeBodyFailsWithTheLimit) {
    // Serves blocking calls only, so it is never run; the client calls use the loops made by
    // `run`.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    const std::string base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    std::atomic<bool> done{false};
    std::thread peer([&] {
        // Bounded: the post and the health probe.
        for (int served = 0; served < 2 && !done; ++served) {
            boost::asio::ip::tcp::socket socket(io);
            boost::system::error_code error;
            acceptor.accept(socket, error);
            if (error) return;
            char request[65536];
            socket.read_some(boost::asio::buffer(request), error);
            // One byte of the body follows the head, then the socket closes at the end of the
            // round. The expected error names the limit and not a cut-off body, so the client must
            // judge by the announced length.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n{";
            boost::asio::write(socket, boost::asio::buffer(head), error);
        }
    });
    const auto posted = run(send_hermes_test_turn(turn_to(base)));
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(posted.error(), "failed to post turn to Hermes: response body is larger than 4 MiB");
    // The probe that discovery and the health check make (discovery itself
    // would also ask the default port, which other tests hold).
    const auto health = run(health_result_for_base_url(base));
    ASSERT_FALSE(health.ok());
    EXPECT_EQ(health.error(), "failed to reach Hermes health endpoint: response body is larger than 4 MiB");
    done = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // The thread holds references to io, acceptor and done, so it has to end before they go out of
    // scope.
    peer.join();
}

// A gateway that hangs, trickles or never ends its answer gets the turn
// post ended at its bound with the gateway named; one that vanishes after
// its head still answered the post.
TEST(HermesTurnPost, AGatewayThatNeverAnswersEndsThePostAtItsBound) {
    using namespace std::chrono_literals;
    using Connection = testkit::StallingHttpPeer::Connection;
    // The length 8 is that of "Accepted", the body that the scripts send whole, in part or not at
    // all.
    const std::string accepted_head = "HTTP/1.1 202 Accepted\r\nContent-Length: 8\r\n\r\n";
    struct Case {
        const char* name;
        testkit::StallingHttpPeer::Script script;
        // The first bound limits the wait for an answer to begin, the second the time until it is
        // complete. Each has its own error text.
        net::CallBounds bounds;
        std::string outcome;  // the error, or the preview of an answered post
    };
    // Each case that should time out has one bound of 300 ms and the other at 60 s, so only the
    // intended one can fire. The slow scripts are sized to overrun it: the head and body are 52
    // bytes, at 20 ms each about 1 s, and the body alone is 8 bytes at 100 ms, or 800 ms. Bytes
    // that keep arriving must therefore not extend the bound.
    const Case cases[] = {
        {"silent",
         [](Connection& c) { c.read_request_head(), c.hold(); },
         {300ms, 60s},
         "failed to post turn to Hermes: the Hermes gateway did not answer within 300 ms"},
        {"head a byte at a time",
         [&](Connection& c) { c.read_request_head() && c.trickle(accepted_head + "Accepted", 20ms); },
         {60s, 300ms},
         "failed to post turn to Hermes: the Hermes gateway did not finish answering within 300 ms"},
        {"body a byte at a time",
         [&](Connection& c) { c.read_request_head() && c.send(accepted_head) && c.trickle("Accepted", 100ms); },
         {60s, 300ms},
         "failed to post turn to Hermes: the Hermes gateway did not finish answering within 300 ms"},
        {"chunked body without end",
         [](Connection& c) {
             if (!c.read_request_head() || !c.send("HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\n\r\n"))
                 return;
             // Sends one-byte chunks and never the zero-length chunk that would end the body. The
             // loop stops when trickle reports failure.
             while (c.trickle("1\r\nA\r\n", 20ms)) {}
         },
         {60s, 300ms},
         "failed to post turn to Hermes: the Hermes gateway did not finish answering within 300 ms"},
        {"vanishes after its head",
         [&](Connection& c) {
             // Three of the eight announced bytes arrive. The status is already known, so the post
             // counts as answered, but the preview is empty and does not show the fragment "Acc".
             c.read_request_head() && c.send(accepted_head + "Acc");
             c.vanish();
         },
         {60s, 60s},
         "answered: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the peer exists and again after it is gone, so a socket left open by
        // either side, including by a post ended at its bound, shows up as a difference.
        const int before = testkit::open_descriptor_count();
        auto peer = std::make_unique<testkit::StallingHttpPeer>(c.script);
        const auto posted = run(send_hermes_test_turn(turn_to(peer->base_url()), c.bounds));
        EXPECT_EQ(posted.ok() ? "answered: " + posted->response_preview : posted.error(), c.outcome);
        // The peer must be destroyed before the second count, which is why it is held by a
        // pointer.
        peer.reset();
        EXPECT_EQ(testkit::open_descriptor_count(), before);
    }
}

// The webhook gateway is told by status 200 exactly and by the absence of dashboard text. The flag
// `accepted` is true in each case, so it cannot be what decides 201. An empty body passes, and so
// does a doctype with two spaces: the page is recognised by fixed text, not by parsing HTML.
TEST(HermesHealth, TellsTheWebhookGatewayFromTheDashboard) {
    struct Case {
        unsigned status;
        std::string preview;
        bool webhook;
    };
    const Case cases[] = {
        {200, R"({"status":"ok"})", true},
        {200, "", true},
        {201, R"({"status":"ok"})", false},
        {200, "<!DOCTYPE HTML><html>", false},
        {200, "<TITLE>Hermes Agent - Dashboard</TITLE>", false},
        {200, "token=__HERMES_SESSION_TOKEN__", false},
        {200, "<!doctype  html>", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_webhook_health_result({"u", static_cast<std::uint16_t>(c.status), true, c.preview}), c.webhook)
            << c.status << " " << c.preview;
}

TEST(HermesDiscovery, ReadsAgentListenersFromTheSocketListing) {
    const std::string listing =
        "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\r\n"
        "LISTEN 0 128 127.0.0.1:9001 0.0.0.0:* users:((\"python3\",pid=10,fd=3))\r\n"
        "LISTEN 0 128 127.0.0.1:9002 0.0.0.0:* users:((\"hermes\",pid=11,fd=3))\n"
        "LISTEN 0 128 127.0.0.1:9003 0.0.0.0:* users:((\"HERMES\",pid=12,fd=3))\n"
        "LISTEN 0 128 127.0.0.1:abc 127.0.0.1:9004 users:((\"hermes\",pid=13,fd=3))\n"
        "LISTEN 0 128 0.0.0.0:9005 0.0.0.0:* users:((\"hermes\",pid=14,fd=3))\n"
        "LISTEN 0 128 [::1]:9006 [::]:* users:((\"python\",pid=15,fd=3))\n"
        "LISTEN 0 128 127.0.0.1:+9007 0.0.0.0:* users:((\"python\",pid=16,fd=3))\n"
        "LISTEN 0 128 127.0.0.1:70000 0.0.0.0:* users:((\"python\",pid=17,fd=3))\n"
        "LISTEN 0 128 127.0.0.1:0000009010 0.0.0.0:* users:((\"python\",pid=20,fd=3))\n"
        "LISTEN 0 128 127.0.0.1:9008 0.0.0.0:* users:((\"node\",pid=18,fd=3))\n"
        "LISTEN 0 128 127.0.0.1:8644 0.0.0.0:* users:((\"hermes\",pid=19,fd=3))";
    const std::vector<std::string> expected = {"http://127.0.0.1:9001", "http://127.0.0.1:9002",
                                               "http://127.0.0.1:9007", "http://127.0.0.1:9010",
                                               "http://127.0.0.1:8644"};
    EXPECT_EQ(candidates_from_socket_listing(listing), expected);
}

// Puts a fake `ss` that prints `listing` first on PATH for the test's life.
class FakeSocketTool {
public:
    explicit FakeSocketTool(const std::string& listing, bool present = true) {
        // Process id and counter together keep the directory apart from those of parallel test
        // processes and of earlier tools in this process.
        dir_ = std::filesystem::temp_directory_path() /
               ("hermes-ss-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        if (present) {
            const auto tool = dir_ / "ss";
            // The quoted delimiter keeps the shell from expanding anything in the listing. The
            // temporary stream closes at the end of the statement, so the script is complete
            // before anyone runs it. It needs `cat`, which is found through the old PATH appended
            // below.
            std::ofstream(tool) << "#!/bin/sh\ncat <<'LISTING'\n" << listing << "\nLISTING\n";
            std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        }
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // Without the tool, PATH holds only the empty directory, so no `ss` is found.
        const std::string path = present ? dir_.string() + ":" + old_path_ : dir_.string();
        ::setenv("PATH", path.c_str(), 1);
    }
    // PATH belongs to the whole process, so two tools alive together would have to be destroyed in
    // reverse order, as nested scopes do.
    ~FakeSocketTool() {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::string old_path_;
};

// Builds one line in the form the parser accepts. The tests pass "python3" now and then so that
// both kinds of process are used in discovery.
std::string listing_line(std::uint16_t port, const char* process = "hermes") {
    return "LISTEN 0 128 127.0.0.1:" + std::to_string(port) + " 0.0.0.0:* users:((\"" + process + "\",pid=1,fd=3))";
}

TEST(HermesDiscovery, BuildsCandidatesFromOverrideDefaultAndListing) {
    // The second line repeats the default port, so the lists below also show that a duplicate is
    // dropped and the earlier place kept.
    FakeSocketTool tool(listing_line(9100) + "\n" + listing_line(8644, "python3"));
    using List = std::vector<std::string>;
    // The order is override, default, then the listing; it matters because the first healthy
    // candidate wins.
    EXPECT_EQ(hermes_base_url_candidates(std::string(" http://h:1// ")),
              (List{"http://h:1", "http://127.0.0.1:8644", "http://127.0.0.1:9100"}));
    EXPECT_EQ(hermes_base_url_candidates(std::string("http://127.0.0.1:8644/")),
              (List{"http://127.0.0.1:8644", "http://127.0.0.1:9100"}));
    // A blank override counts as none and does not become an empty candidate.
    EXPECT_EQ(hermes_base_url_candidates(std::string(" \t")), (List{"http://127.0.0.1:8644", "http://127.0.0.1:9100"}));
    EXPECT_EQ(hermes_base_url_candidates(std::string("127.0.0.1:5")).front(), "127.0.0.1:5") << "no scheme test";
}

TEST(HermesDiscovery, WithoutTheSocketToolOnlyTheDefaultRemains) {
    // With no `ss` on PATH, the failed lookup must not be an error or remove the default.
    FakeSocketTool missing("", false);
    EXPECT_EQ(hermes_base_url_candidates(std::nullopt), std::vector<std::string>{"http://127.0.0.1:8644"});
}

TEST(HermesDiscovery, PassesOverTheDashboardAndStalledListeners) {
    FakeGatewayOptions dashboard_options;
    dashboard_options.health = HealthMode::dashboard;
    FakeGateway dashboard(dashboard_options);
    FakeGatewayOptions silent_options;
    silent_options.health = HealthMode::silent;
    FakeGateway silent(silent_options);
    FakeGateway webhook({});
    // The silent listener comes before the webhook gateway, so discovery has to get past one that
    // never answers as well as past the dashboard given as override.
    FakeSocketTool tool(listing_line(silent.port(), "python3") + "\n" + listing_line(webhook.port()));

    EXPECT_EQ(run(discover_hermes_base_url(dashboard.base_url())), webhook.base_url());
    const auto health = run(test_hermes_health(HermesHealthRequest{dashboard.base_url()}));
    ASSERT_TRUE(health.ok()) << health.error();
    EXPECT_EQ(health->url, webhook.base_url() + "/health");
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(health->accepted);
    // One probe from the direct discovery, one from the discovery inside the health check and one
    // from its final request make 3. The reachability call stands after this line so that its own
    // probing does not change the count.
    EXPECT_EQ(webhook.health_requests(), 3) << "probed in each discovery, then asked once more";
    EXPECT_TRUE(run(hermes_gateway_is_reachable()));
}

TEST(HermesDiscovery, ADashboardOnTheDefaultPortIsPassedOver) {
    FakeGatewayOptions dashboard_options;
    dashboard_options.health = HealthMode::dashboard;
    dashboard_options.port = 8644;
    std::unique_ptr<FakeGateway> dashboard;
    // The dashboard needs the real default port, which another program may hold; a constructor
    // that throws therefore skips the test and does not fail it.
    try {
        dashboard = std::make_unique<FakeGateway>(dashboard_options);
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 8644 is in use";
    }
    FakeGateway webhook({});
    // Port 8644 is both the default and listed, yet the webhook gateway behind it in the list must
    // be the one chosen.
    FakeSocketTool tool(listing_line(8644) + "\n" + listing_line(webhook.port(), "python3"));
    EXPECT_EQ(run(discover_hermes_base_url(std::nullopt)), webhook.base_url());
    EXPECT_TRUE(run(hermes_gateway_is_reachable()));
}

TEST(HermesDiscovery, WhenNothingIsHealthyTheFirstCandidateAnswers) {
    FakeGatewayOptions dashboard_options;
    dashboard_options.health = HealthMode::dashboard;
    FakeGateway dashboard(dashboard_options);
    FakeSocketTool tool(listing_line(dashboard.port()));
    // A refused connection makes the first candidate fail at once, while the listed dashboard
    // answers but is not healthy. Discovery then returns the first candidate, and the health check
    // reports that one's error and not the dashboard's page.
    const std::string nobody = "http://127.0.0.1:" + std::to_string(closed_port());
    EXPECT_EQ(run(discover_hermes_base_url(nobody)), nobody);
    const auto failed = run(test_hermes_health(HermesHealthRequest{nobody}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("failed to reach Hermes health endpoint: ", 0), 0u) << failed.error();

    // The dashboard's own answer is reported when it is the first candidate.
    const auto page = run(test_hermes_health(HermesHealthRequest{dashboard.base_url()}));
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(page->accepted);
    EXPECT_NE(page->response_preview.find("Dashboard"), std::string::npos);
}

// What silent candidates saw, in the order it happened across all of them.
class ProbeLog {
public:
    // The script keeps a pointer to this log, so the log must outlive the peers; the tests declare
    // it first. A connection that closes before sending a full head leaves no event.
    testkit::StallingHttpPeer::Script silent(int peer) {
        return [this, peer](testkit::StallingHttpPeer::Connection& c) {
            if (!c.read_request_head()) return;
            note({peer, true});
            // Returns once the client has gone, which makes the next event mark the end of the
            // client's wait.
            c.hold();
            note({peer, false});
        };
    }
    struct Event {
        int peer;
        bool asked;  // else: the client ended the connection
    };
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    // The scripts of several peers run at the same time; the shared lock gives their events the
    // single order that the tests compare.
    void note(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::mutex mutex_;
    std::vector<Event> events_;
};

// Against listeners that accept and never answer, the health check answers
// within its one bound, however many candidates there are, and says so:
// every candidate is asked before any wait ends (the waits overlap instead
// of adding up), the first candidate once more within what is left.
TEST(HermesHealth, SilentCandidatesShareTheOneBound) {
    using namespace std::chrono_literals;
    constexpr auto bound = 1200ms;
    ProbeLog log;
    std::vector<std::unique_ptr<testkit::StallingHttpPeer>> peers;
    // Peer 0 is handed over as the override, and peers 1 to 3 are found through the listing.
    for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<testkit::StallingHttpPeer>(log.silent(i)));
    std::string listing;
    for (int i = 1; i < 4; ++i)
        listing += listing_line(static_cast<std::uint16_t>(std::stoi(peers[i]->base_url().substr(17)))) + "\n";
    FakeSocketTool tool(listing);

    const auto started = std::chrono::steady_clock::now();
    const auto failed = run(test_hermes_health(HermesHealthRequest{peers[0]->base_url()}, bound));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "failed to reach Hermes health endpoint: the Hermes gateway did not finish answering within 1.2 s");
    // Twice the bound, 2.4 s, leaves room for a slow machine and is still far below the 4.8 s that
    // four waits of a full bound would take one after another.
    EXPECT_LT(took, 2 * bound) << "one bound, not one for each candidate";

    peers.clear();  // waits for every script to end
    const auto events = log.events();
    std::vector<int> asked(4, 0);
    // With no end event, first_end stays one past the last index, so the comparison below still
    // works.
    std::size_t first_end = events.size(), last_discovery_ask = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!events[i].asked) {
            first_end = std::min(first_end, i);
            continue;
        }
        // Only the first request to a peer moves the index, so the repeated request to peer 0 is
        // left out. With requests to 0, 1, 2, 3, then an end, then 0 again, the index is 3 and
        // first_end is 4.
        if (++asked[events[i].peer] == 1) last_discovery_ask = i;
    }
    EXPECT_EQ(asked, (std::vector<int>{2, 1, 1, 1})) << "each probed once, the first asked once more";
    EXPECT_LT(last_discovery_ask, first_end) << "every probe was in flight before any wait ended";
}

// A silent candidate before the healthy gateway does not hide it, and the
// check still ends within its bound; when no candidate passes, the first
// one's own answer is the result.
TEST(HermesHealth, WithinTheBoundTheFirstHealthyCandidateStillWins) {
    using namespace std::chrono_literals;
    // The silent peer must not use up the whole bound, since the final request to the chosen
    // gateway has to fit into it as well.
    constexpr auto bound = 1500ms;
    ProbeLog log;
    testkit::StallingHttpPeer silent(log.silent(0));
    FakeGatewayOptions dashboard_options;
    dashboard_options.health = HealthMode::dashboard;
    FakeGateway dashboard(dashboard_options);
    FakeGateway webhook({});
    {
        // The scope ends this tool before the next one is made, so PATH is restored and the second
        // listing stands alone.
        FakeSocketTool tool(listing_line(dashboard.port()) + "\n" + listing_line(webhook.port(), "python3"));
        const auto found = run(test_hermes_health(HermesHealthRequest{silent.base_url()}, bound));
        ASSERT_TRUE(found.ok()) << found.error();
        EXPECT_EQ(found->url, webhook.base_url() + "/health");
        EXPECT_EQ(found->status, 200);
        EXPECT_EQ(webhook.health_requests(), 2) << "probed, then asked once more";
    }
    {
        // Lists the silent peer alone, leaving out the webhook gateway, though it is still
        // running. The dashboard comes first as the override, so its page is what the check falls
        // back to.
        FakeSocketTool tool(listing_line(static_cast<std::uint16_t>(std::stoi(silent.base_url().substr(17)))));
        const auto page = run(test_hermes_health(HermesHealthRequest{dashboard.base_url()}, bound));
        ASSERT_TRUE(page.ok()) << page.error();
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->response_preview.find("Dashboard"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvane::hermes::client
