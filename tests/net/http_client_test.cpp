/*
 * Checks the HTTP client from both ends: a loopback test server gives prepared answers and records
 * what it received, while the test looks at what the client handed back. A test registers its
 * routes first, then sends a request and waits for the result, which is either an answer of
 * whatever status or a short error text. Most go through fetch, which reads the whole body; those
 * that care about the time between head and body use net::send and read the body themselves. The
 * recorded requests are in order of arrival, so the tests pick them by index.
 */
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "run.hpp"
#include "test_server.hpp"

namespace orvane::net {
namespace {

using boost::asio::awaitable;
using testkit::Fault;
using testkit::Response;
using testkit::TestServer;

// Runs one request to its end and blocks until then, which is why the coroutine may capture the
// parameter by reference.
Result<HttpResponse> fetch(HttpRequest request) {
    return testkit::run([&]() -> awaitable<Result<HttpResponse>> { co_return co_await net::request(request); });
}

// The route is registered by the start of its path, so it also matches the longer target with an
// id and a query.
TEST(net_http, sends_headers_in_order_and_returns_the_whole_answer) {
    TestServer server;
    server.respond("POST", "/v1/text-to-speech/",
                   Response{.status = 201,
                            .headers = {{"Content-Type", "audio/mpeg"}, {"X-Two", "a"}, {"x-two", "b"}},
                            .body = std::string("\x00\xff\x10", 3)});
    // The space in the path has to be escaped as %20 on the wire, while the spaces around the key
    // are part of the header value and must survive.
    auto response =
        fetch({.method = "POST",
               .url = server.base_url() + "/v1/text-to-speech/ id?output_format=mp3_44100_128",
               .headers = {{"xi-api-key", " key "}, {"Content-Type", "application/json"}, {"Accept", "*/*"}},
               .body = R"({"text":"hi"})"});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, std::string("\x00\xff\x10", 3));
    EXPECT_EQ(response->header("content-type"), "audio/mpeg");
    // X-Two and x-two are the same name to a lookup, which ignores case and returns the first of
    // them.
    EXPECT_EQ(response->header("X-TWO"), "a");

    const auto recorded = server.requests().at(0);
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.target, "/v1/text-to-speech/%20id?output_format=mp3_44100_128");
    // The client adds two headers of its own, Host before the caller's and Content-Length after
    // them. The 13 is the length of {"text":"hi"} in bytes.
    const Headers expected{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                           {"xi-api-key", " key "},
                           {"Content-Type", "application/json"},
                           {"Accept", "*/*"},
                           {"Content-Length", "13"}};
    EXPECT_EQ(recorded.headers, expected);
    EXPECT_EQ(recorded.body, R"({"text":"hi"})");
}

// Errors are kept for calls that got no answer; 401, 204 and 404 all come back as ok results with
// their status.
TEST(net_http, any_status_is_an_answer) {
    TestServer server;
    server.respond("GET", "/missing", Response::json(401, R"({"detail":"bad key"})"));
    server.respond("GET", "/empty", Response{.status = 204});
    auto unauthorised = fetch({.url = server.base_url() + "/missing"});
    ASSERT_TRUE(unauthorised.ok()) << unauthorised.error();
    EXPECT_EQ(unauthorised->status, 401);
    EXPECT_EQ(unauthorised->body, R"({"detail":"bad key"})");
    auto empty = fetch({.url = server.base_url() + "/empty"});
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->body, "");
    // An empty POST still says how long its body is; a GET without one does not.
    auto post = fetch({.method = "POST", .url = server.base_url() + "/token", .headers = {{"content-length", "0"}}});
    ASSERT_TRUE(post.ok()) << post.error();
    EXPECT_EQ(post->status, 404);
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].header("Content-Length"), std::nullopt);
    // Two headers are Host and the caller's own content-length. A third would mean that the client
    // had added its own length beside the one given in lower case.
    EXPECT_EQ(requests[2].headers.size(), 2u);
    EXPECT_EQ(requests[2].header("content-length"), "0");
}

// The bytes 0x80 and 0xfe are not valid UTF-8, so any decoding on the way would change or refuse
// them. A header with an empty value is present and reads as "", not as missing.
TEST(net_http, answer_header_bytes_reach_the_caller_unchanged) {
    TestServer server;
    server.respond("GET", "/",
                   Response{.headers = {{"Content-Type", "audio/mpeg\x80\xfe"}, {"X-Empty", ""}}, .body = "x"});
    auto response = fetch({.url = server.base_url() + "/"});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->header("Content-Type"), "audio/mpeg\x80\xfe");
    EXPECT_EQ(response->header("X-Empty"), "");
}

TEST(net_http, reads_a_large_chunked_body_whole) {
    TestServer server;
    // 4 MiB is exactly the default body limit, so this also shows that a body of just that size
    // passes. The chunk framing adds 581 bytes on the wire, which do not count towards it.
    std::string audio(4 * 1024 * 1024, 'a');
    std::string chunked;
    for (std::size_t at = 0; at < audio.size(); at += 65536) {
        char size[16];
        // 65536 is 10000 in hexadecimal, so each of the 64 chunks starts with the line "10000".
        std::snprintf(size, sizeof size, "%x\r\n", 65536);
        chunked += size + audio.substr(at, 65536) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    server.respond("GET", "/", Response{.headers = {{"Transfer-Encoding", "chunked"}}, .body = chunked});
    auto response = fetch({.url = server.base_url() + "/"});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->body.size(), audio.size());
}

TEST(net_http, header_injection_is_refused_before_connecting) {
    TestServer server;
    // Line feed, carriage return, zero, delete and another control byte: each alone is enough to
    // refuse the value. The one with a zero byte needs its length spelled out to keep what
    // follows.
    const std::string bad_values[] = {"Bearer k\nX-Evil: 1", "a\rb", std::string("a\0b", 3), "a\x7f", "\x1f"};
    for (const auto& value : bad_values) {
        auto response =
            fetch({.method = "POST", .url = server.base_url() + "/", .headers = {{"Authorization", value}}});
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), "failed to parse header value");
    }
    auto bad_name = fetch({.url = server.base_url() + "/", .headers = {{"X Bad", "v"}}});
    ASSERT_FALSE(bad_name.ok());
    EXPECT_EQ(bad_name.error(), "failed to parse header name");
    // Counted after all the refused requests, so not one of them got as far as opening a
    // connection.
    EXPECT_EQ(server.connections(), 0u);

    // The rule stops at control characters: a tab and bytes from 0x80 up are allowed and arrive
    // unchanged. This is the first request the server sees, hence index 0.
    auto tab = fetch({.url = server.base_url() + "/", .headers = {{"X-Tab", "a\tb\x80"}}});
    ASSERT_TRUE(tab.ok()) << tab.error();
    EXPECT_EQ(server.requests().at(0).header("X-Tab"), "a\tb\x80");
}

TEST(net_http, failures_carry_a_short_cause) {
    // The server lives only for the inner block. Its port number is kept, and with the listener
    // gone a connection to it is refused.
    std::uint16_t closed_port = 0;
    {
        TestServer gone;
        closed_port = gone.port();
    }
    struct Case {
        std::string url;
        std::string cause;
    };
    // The first two fail on the URL alone, before any connection: an empty text has no scheme to
    // start from, and ftp is not one the client speaks.
    const Case cases[] = {
        {"", "invalid URL: relative URL without a base"},
        {"ftp://127.0.0.1/x", "unsupported URL scheme \"ftp\""},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = fetch({.url = c.url});
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), c.cause);
    }
}

TEST(net_http, faults_between_head_and_body_are_told_apart) {
    TestServer server;
    server.respond("GET", "/half", Response{.body = std::string(1000, 'b'), .fault = Fault::close_mid_body});
    server.respond("GET", "/reset", Response{.fault = Fault::reset});
    server.respond("GET", "/raw", Response{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"});

    HttpRequest half;
    half.url = server.base_url() + "/half";
    // Uses send so that the status can be read before the body fails. The result pairs the 200
    // that did arrive with the error of the body that did not, where fetch would return the error
    // alone.
    auto result = testkit::run([&]() -> awaitable<std::pair<std::uint16_t, Result<std::string>>> {
        auto pending = co_await net::send(half);
        // A fatal assertion returns with a plain return, which a coroutine does not allow, so this
        // one is not fatal.
        EXPECT_TRUE(pending.ok());
        auto body = co_await pending->read_body();
        co_return std::make_pair(pending->status(), std::move(body));
    });
    EXPECT_EQ(result.first, 200);
    ASSERT_FALSE(result.second.ok());
    EXPECT_EQ(result.second.error(), "connection closed before the whole message arrived");

    // Here the connection is reset before any head, so there is no status and the whole call
    // fails.
    auto reset = fetch({.url = server.base_url() + "/reset"});
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), "connection reset by peer");

    auto raw = fetch({.url = server.base_url() + "/raw"});
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_EQ(raw->body, "abc");
}

TEST(net_http, an_optional_timeout_bounds_a_silent_server) {
    TestServer server;
    server.respond("*", "/", Response{.fault = Fault::never_answer});
    // The timeout belongs to this request, and without a named peer the error is the bare "timed
    // out".
    auto response = fetch({.url = server.base_url() + "/", .timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "timed out");
}

}  // namespace
}  // namespace orvane::net

namespace orvane::net {
namespace {

// Requests run on the runtime's several threads; a time-out there still
// reads as one, and a body can be taken piece by piece.
TEST(net_http, a_timeout_reads_as_one_on_a_runtime_of_several_threads) {
    TestServer server;
    server.respond("*", "/", Response{.fault = Fault::never_answer});
    // Repeated because a result that depends on how the threads interleave may show in one round
    // and not in another.
    for (int i = 0; i < 5; ++i) {
        auto response = testkit::run(
            [&]() -> boost::asio::awaitable<Result<HttpResponse>> {
                HttpRequest request{.url = server.base_url() + "/", .timeout = std::chrono::milliseconds(100)};
                co_return co_await net::request(std::move(request));
            },
            4);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), "timed out");
    }
}

TEST(net_http, a_body_read_in_pieces_arrives_whole_chunked_or_not) {
    const std::string body(300000, 'b');
    std::string chunked;
    // 3e8 is 1000 in hexadecimal, and 300000 bytes divide into 300 such chunks with nothing left
    // over.
    for (std::size_t at = 0; at < body.size(); at += 1000) chunked += "3e8\r\n" + body.substr(at, 1000) + "\r\n";
    chunked += "0\r\n\r\n";
    TestServer server;
    server.respond("GET", "/plain", Response::bytes(200, "application/octet-stream", body));
    server.respond("GET", "/chunked", Response{.headers = {{"Transfer-Encoding", "chunked"}}, .body = chunked});
    for (const char* path : {"/plain", "/chunked"}) {
        auto pieces = testkit::run([&]() -> boost::asio::awaitable<Result<std::vector<std::size_t>>> {
            HttpRequest request{.url = server.base_url() + path};
            auto pending = co_await net::send(std::move(request));
            if (!pending) co_return pending.failure();
            std::vector<std::size_t> sizes;
            std::string received;
            while (true) {
                // Three outcomes: a failure, an empty optional once the body has ended, or a
                // piece. The 30 s apply to this one read, not to the whole body.
                auto piece = co_await pending->read_body_chunk(std::chrono::seconds(30));
                if (!piece) co_return piece.failure();
                if (!*piece) break;
                sizes.push_back((*piece)->size());
                received += **piece;
            }
            if (received != body) co_return fail("the pieces do not make the body");
            co_return sizes;
        });
        ASSERT_TRUE(pieces.ok()) << path << ": " << pieces.error();
        // At least two pieces show that the body was not gathered and handed over at once, and no
        // piece may be larger than 131072 bytes. Sizes depend on how the bytes arrive, so they are
        // only bounded.
        EXPECT_GE(pieces->size(), 2u) << path;
        for (auto size : *pieces) EXPECT_LE(size, 64u * 1024 + 65536) << path;
    }
}

// An answer's body is bounded by its request's limit: a head that announces
// 10^15 bytes fails at once (no memory is taken for it), and so does a body
// whose bytes pass the limit; a request that allows more gets it.
TEST(net_http, a_body_beyond_its_limit_fails_with_the_limit_named) {
    TestServer server;
    server.respond("GET", "/announced", Response{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n"});
    const std::string five_mib(5 * 1024 * 1024, 'a');
    // One chunk of 500000 hexadecimal, which is 5242880 bytes or 5 MiB. No total is announced, so
    // the limit can only be noticed from the chunk or its bytes.
    server.respond(
        "GET", "/chunked",
        Response{.headers = {{"Transfer-Encoding", "chunked"}}, .body = "500000\r\n" + five_mib + "\r\n0\r\n\r\n"});
    server.respond("GET", "/plain", Response::bytes(200, "audio/mpeg", five_mib));
    for (const char* path : {"/announced", "/chunked", "/plain"}) {
        SCOPED_TRACE(path);
        auto response = fetch({.url = server.base_url() + path});
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), "response body is larger than 4 MiB");
    }
    // The same 5 MiB that failed above, now with a higher limit set on the request, arrive whole.
    auto audio = fetch({.url = server.base_url() + "/plain", .max_body_bytes = speech_audio_body_limit});
    ASSERT_TRUE(audio.ok()) << audio.error();
    EXPECT_EQ(audio->body.size(), five_mib.size());
}

// Redirects are answers like any other unless the caller asks to follow
// them; then no credential goes on to the next host.
TEST(net_http, redirects_are_followed_only_when_asked_and_carry_no_credential) {
    TestServer server;
    // The first Location is a bare path and the second a full URL, so both forms must be resolved
    // against the current address.
    server.respond("GET", "/first", Response{.status = 302, .headers = {{"Location", "/second?x=1"}}});
    server.respond("GET", "/second", Response{.status = 303, .headers = {{"Location", server.base_url() + "/last"}}});
    server.respond("GET", "/last", Response::bytes(200, "application/octet-stream", "done"));
    // The cookie header is in lower case, so dropping it has to ignore case.
    const Headers headers{{"Accept", "*/*"}, {"Authorization", "Bearer t"}, {"cookie", "s=1"}};
    auto plain = fetch({.url = server.base_url() + "/first", .headers = headers});
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->status, 302);

    std::string final_url;
    std::vector<std::string> refused_checks;
    auto followed = testkit::run([&]() -> awaitable<Result<std::string>> {
        HttpRequest request{.url = server.base_url() + "/first", .headers = headers};
        // The check is called with each next URL before the request to it goes out, and returning
        // nullopt lets the hop go ahead. The list records what it was asked.
        RedirectPolicy policy{5, [&](const Url& next) -> std::optional<std::string> {
                                  refused_checks.emplace_back(next.text());
                                  return std::nullopt;
                              }};
        auto pending = co_await send_following_redirects(std::move(request), policy, &final_url);
        if (!pending) co_return pending.failure();
        co_return co_await pending->read_body();
    });
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(*followed, "done");
    EXPECT_EQ(final_url, server.base_url() + "/last");
    EXPECT_EQ(refused_checks,
              (std::vector<std::string>{server.base_url() + "/second?x=1", server.base_url() + "/last"}));
    const auto requests = server.requests();
    // One request from the plain fetch and three from the followed chain: /first, /second and
    // /last.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests[1].header("Authorization")) << "the first hop is the caller's own request";
    // Indexes 2 and 3 are the redirected hops. Both stay on the same host and port, and the
    // credentials are dropped all the same, while Accept is carried along.
    for (std::size_t i = 2; i < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].header("Authorization")) << requests[i].target;
        EXPECT_FALSE(requests[i].header("Cookie")) << requests[i].target;
        EXPECT_EQ(requests[i].header("Accept"), "*/*");
    }
}

}  // namespace
}  // namespace orvane::net
