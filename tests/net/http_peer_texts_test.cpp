// Peers that send what no HTTP answer is, or speak the other protocol than
// the address says, and a process out of descriptors: each call fails with a
// sentence that names the cause, not the parser's or the library's word.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_client.hpp"
#include "run.hpp"
#include "stalling_http_peer.hpp"
#include "test_server.hpp"

namespace orvane::net {
namespace {

using boost::asio::awaitable;
using testkit::StallingHttpPeer;
using Connection = StallingHttpPeer::Connection;

Result<HttpResponse> fetch(std::string url, std::string peer = "the test peer") {
    HttpRequest request{.url = std::move(url)};
    request.peer = std::move(peer);
    return testkit::run([&]() -> awaitable<Result<HttpResponse>> { co_return co_await net::request(request); });
}

// A TLS alert (protocol version), as a TLS server sends to a client that
// greets it in plain HTTP.
const std::string tls_alert("\x15\x03\x01\x00\x02\x02\x46", 7);

TEST(net_http_peer_texts, each_answer_that_is_no_http_reads_as_its_cause) {
    std::string huge_head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 200'000; ++i) huge_head += "X-Line: padding\r\n";
    huge_head += "Content-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        StallingHttpPeer::Script script;
        std::string error;
    };
    const Case cases[] = {
        {"200,000 header lines", [&](Connection& c) { c.read_request_head() && c.send(huge_head), c.hold(); },
         "the answer's head is larger than 1 MiB"},
        {"a length that is no number",
         [](Connection& c) {
             c.read_request_head() && c.send("HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nhello");
             c.hold();
         },
         "the answer's length (its Content-Length) is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallingHttpPeer peer(c.script);
        HttpRequest request{.url = peer.base_url() + "/x"};
        request.peer = "the test peer";
        request.bound_by({std::chrono::seconds(20), std::chrono::seconds(60)});
        auto response =
            testkit::run([&]() -> awaitable<Result<HttpResponse>> { co_return co_await net::request(request); });
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), c.error);
    }
}

// A TLS server answers a plain request with an alert (or its own greeting);
// a plain server answers a TLS greeting with a plain 400.
TEST(net_http_peer_texts, the_wrong_scheme_for_the_server_reads_as_such) {
    struct Case {
        const char* name;
        const char* scheme;
        StallingHttpPeer::Script script;
        std::string error;
    };
    const std::string tls_at_http =
        "the Hermes gateway answers with TLS where http:// was configured (its address may need https://)";
    const Case cases[] = {
        {"http://, a TLS alert, then the end", "http",
         [](Connection& c) {
             c.read_request_head() && c.send(tls_alert);
             c.vanish();
         },
         tls_at_http},
        {"http://, TLS records, then silence", "http",
         [](Connection& c) {
             c.read_request_head() && c.send(tls_alert + std::string("\x16\x03\x03\x00\x10", 5));
             c.hold();
         },
         tls_at_http},
        {"https://, a plain 400 at once", "https",
         [](Connection& c) {
             c.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
             c.hold();
         },
         "the Hermes gateway answers plain HTTP where https:// was configured (its address may need http://)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallingHttpPeer peer(c.script);
        const std::string base = peer.base_url();
        auto response = fetch(c.scheme + base.substr(base.find(':')) + "/", "the Hermes gateway");
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), c.error);
    }
}

// Descriptors opened until the process's limit refuses more, held until
// the end of the scope; the limit is put back then.
class FullDescriptorTable {
public:
    explicit FullDescriptorTable(rlim_t headroom) {
        ::getrlimit(RLIMIT_NOFILE, &original_);
        rlimit tight = original_;
        tight.rlim_cur = static_cast<rlim_t>(testkit::open_descriptor_count()) + headroom;
        limit_ = tight.rlim_cur;
        ::setrlimit(RLIMIT_NOFILE, &tight);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    }
    ~FullDescriptorTable() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &original_);
    }
    rlim_t limit() const { return limit_; }

private:
    rlimit original_{};
    rlim_t limit_ = 0;
    std::vector<int> fillers_;
};

// "operation cancelled" was the word for a socket that could not be made,
// though nobody cancelled anything.
TEST(net_http_peer_texts, a_full_descriptor_table_reads_as_the_limit_it_met) {
    testkit::TestServer server;
    server.respond("GET", "/", testkit::Response{.body = "hi"});
    const std::string url = server.base_url() + "/";
    boost::asio::io_context io;
    auto fetch_on_io = [&](const std::string& target) {
        // A future's value must be one there is before the call ends.
        auto done = boost::asio::co_spawn(
            io,
            [&]() -> awaitable<std::optional<Result<HttpResponse>>> {
                HttpRequest request{.url = target};
                co_return co_await net::request(std::move(request));
            },
            boost::asio::use_future);
        io.restart();
        io.run();
        return *done.get();
    };
    // The io_context's own descriptors and threads are made before the
    // table fills, on a port nobody listens on: a connection the server
    // accepted would be closed on its thread while the table is full,
    // freeing a descriptor the refused fetch could then take.
    std::string closed_url;
    {
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_url = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/";
    }
    ASSERT_FALSE(fetch_on_io(closed_url).ok());
    std::string error;
    rlim_t limit = 0;
    {
        FullDescriptorTable full(8);
        limit = full.limit();
        auto refused = fetch_on_io(url);
        error = refused.ok() ? "answered" : refused.error();
    }
    EXPECT_EQ(error, "Hey Orvane has too many connections open (the system's limit of " + std::to_string(limit) +
                         " files)");
    auto again = fetch_on_io(url);
    EXPECT_TRUE(again.ok()) << again.error();
}

}  // namespace
}  // namespace orvane::net
