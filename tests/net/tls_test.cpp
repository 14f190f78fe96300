/*
 * Runs the HTTP and WebSocket clients against local TLS servers and checks which certificates they
 * accept. Each server starts out unknown to the client; trust_in_client() is called before
 * connecting wherever the issuer has to pass, so that what remains to be tested is the name or the
 * exchange itself. Failures are compared by their exact text, and the refused HTTP fetches must
 * also leave the server's request list empty.
 */
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "run.hpp"
#include "test_server.hpp"

namespace orvane::net {
namespace {

using boost::asio::awaitable;
using testkit::Response;
using testkit::ServerOptions;
using testkit::TestServer;

// The coroutine refers to the local request rather than copying it. That works because run() hands
// back the finished result, so the request outlives its use.
Result<HttpResponse> fetch(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return testkit::run([&]() -> awaitable<Result<HttpResponse>> { co_return co_await net::request(request); });
}

TEST(net_tls, refuses_a_certificate_from_an_unknown_authority) {
    TestServer server({.tls = true});
    server.respond("GET", "/", Response{.body = "secret"});
    auto response = fetch(server.base_url() + "/");
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "certificate verify failed (unable to get local issuer certificate)");
    // The handshake has to fail before any HTTP is written: a request recorded here would mean its
    // headers had gone to an unverified server.
    EXPECT_TRUE(server.requests().empty());
}

TEST(net_tls, refuses_a_trusted_certificate_for_another_name) {
    // With the issuer trusted, the name is the one thing left to refuse. The same server is then
    // reached by address and by host name, since the two are matched differently and fail with
    // different texts.
    TestServer server({.tls = true, .certificate_names = {"other.example"}});
    server.trust_in_client();
    server.respond("GET", "/", Response{.body = "secret"});
    auto by_address = fetch(server.base_url() + "/");
    ASSERT_FALSE(by_address.ok());
    EXPECT_EQ(by_address.error(), "certificate verify failed (IP address mismatch)");
    auto by_name = fetch("https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(by_name.ok());
    EXPECT_EQ(by_name.error(), "certificate verify failed (hostname mismatch)");
    EXPECT_TRUE(server.requests().empty());
}

TEST(net_tls, accepts_a_trusted_certificate_and_sends_the_server_name) {
    TestServer server({.tls = true});
    server.trust_in_client();
    server.respond("GET", "/", Response{.body = "hello"});
    auto by_address = fetch(server.base_url() + "/");
    ASSERT_TRUE(by_address.ok()) << by_address.error();
    EXPECT_EQ(by_address->body, "hello");
    // The upper-case host shows that the name is lower-cased before use: both the SNI and the Host
    // header below read "localhost".
    auto by_name = fetch("https://LOCALHOST:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(by_name.ok()) << by_name.error();
    const auto requests = server.requests();
    // This must stop the test on a wrong count, as the indexing below would otherwise read past
    // the end.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].sni, "");  // no SNI for an address
    EXPECT_EQ(requests[1].sni, "localhost");
    EXPECT_EQ(requests[1].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(net_tls, secure_websocket_checks_the_certificate_too) {
    TestServer untrusted({.tls = true});
    untrusted.on_websocket("/", [](testkit::WsSession& session) { session.send_text("hi"); });
    const Headers none;
    // The coroutine captures the URL and the headers by reference, so both are kept in variables
    // that live until run() returns.
    const std::string untrusted_url = untrusted.ws_url() + "/";
    auto refused = testkit::run([&]() -> awaitable<Result<WebSocket>> {
        co_return co_await net::connect(untrusted_url, none, std::chrono::seconds(60));
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "certificate verify failed (unable to get local issuer certificate)");

    TestServer trusted({.tls = true});
    trusted.trust_in_client();
    trusted.on_websocket("/", [](testkit::WsSession& session) { session.send_text("hi"); });
    const std::string trusted_url = trusted.ws_url() + "/";
    auto message = testkit::run([&]() -> awaitable<Result<WsMessage>> {
        auto ws = co_await net::connect(trusted_url, none, std::chrono::seconds(60));
        // A failed connect is passed on as the failed message, so the assertion after run() prints
        // the connection's own error.
        if (!ws) co_return ws.failure();
        co_return co_await ws->read();
    });
    ASSERT_TRUE(message.ok()) << message.error();
    // std::get throws if the message is of another kind, such as a close, so the kind is asserted
    // first.
    ASSERT_TRUE(std::holds_alternative<WsText>(*message));
    EXPECT_EQ(std::get<WsText>(*message).data, "hi");
}

}  // namespace
}  // namespace orvane::net
