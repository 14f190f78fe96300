#pragma once
// A small HTTP/1.1 server for loopback clients: a listening socket served
// on the asynchronous runtime until it is told to stop. Whatever its clients
// do, it holds a bounded number of connections and of body bytes: each
// connection has read deadlines, so a client that never finishes its request
// cannot hold the server; at the cap the oldest connection still short of
// its request head makes room for a new one (a kept-alive connection that
// has been answered before only when no other is; accepting rests briefly
// after each), and a new one is closed
// at once only when all are busy with requests; the memory for bodies in flight is
// taken as their bytes arrive, and a body that would overrun it is refused
// with 503.
// A stop closes idle keep-alive connections at once and gives requests in
// progress a bounded time to finish.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orvane::net::server {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
// Runs on a worker thread, several at a time for different connections. An
// exception it throws is answered with 500 and the connection is closed.
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

struct ServerLimits {
    std::size_t body_limit = 2 * 1024 * 1024;
    // All bodies being read or handled at one moment, together.
    std::size_t bodies_in_flight_limit = 16 * 1024 * 1024;
    std::size_t max_connections = 64;
    // For a new connection, from its accept to the end of its request head;
    // for a later request, from its first byte.
    std::chrono::milliseconds head_deadline{5'000};
    // From the end of a request's head to its last byte.
    std::chrono::milliseconds request_deadline{10'000};
    // How long a keep-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds write_deadline{10'000};
    // How long a stop waits for requests in progress before closing them.
    std::chrono::milliseconds drain_limit{3'000};
    // How long accepting rests after closing a connection to make room for
    // a new one: a flood that reconnects at once then turns the cap over no
    // faster than once in max_connections times this.
    std::chrono::milliseconds eviction_pause{1};
};

class LoopbackHttpServer;

// Serves `acceptor` (already listening) until stop() is called. Stopping
// never blocks and is safe from any thread; it closes the listening socket
// before it returns, so a new server can bind the port at once, and the
// serving task ends on its own afterwards. When serving fails, `on_error`
// gets the cause once.
class ServerControl {
public:
    static ServerControl start(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
                               RequestHandler handler, std::function<void(const std::string&)> on_error,
                               ServerLimits limits = {});
    void stop() const;
    // Whether the serving task and every connection of it have ended.
    bool finished() const;

private:
    explicit ServerControl(std::weak_ptr<LoopbackHttpServer> server) : server_(std::move(server)) {}
    std::weak_ptr<LoopbackHttpServer> server_;
};

}  // namespace orvane::net::server
