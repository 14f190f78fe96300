#pragma once
// A small HTTP/1.1 server for loopback clients: a listening socket served
// on the asynchronous runtime until it is told to stop. Whatever its clients
// do, it holds a bounded number of connections and of body bytes: each
// connection has read deadlines, so a client that never finishes its request
// cannot hold the server. At the cap a connection that holds its place
// without using it makes room for a new one: one that has said nothing,
// trickles a head, sends a body far slower than loopback carries one, or was
// refused already (a kept-alive connection that has been answered before
// only when no other is; accepting rests briefly after each). A new
// connection is refused only when every other one is busy with a request.
// Every connection that sent a whole head hears an answer: 503 with
// Retry-After when it is refused for want of room or memory, 408 when its
// body does not come in time, 400 for a message a careful server refuses
// (HTTP/1.1 without Host, folded header lines); a refused newcomer lingers
// a moment to read its request, at most a quarter of the cap of them at
// once. The memory for bodies in flight is taken as their bytes arrive. An
// answer to HEAD is its head.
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
    // The first bytes of each body, which come from its connection's own
    // reserve rather than from the memory above (a reply of a few KiB
    // always has room): at most max_connections times this besides.
    std::size_t body_reserve = 64 * 1024;
    // A body that has come slower than this on average since its head only
    // holds a place, and gives it up to a new connection at the cap.
    std::size_t slowest_body_rate = 256 * 1024;  // bytes a second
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
    // How often accepting has rested because the system had no descriptor
    // or memory for a new connection (each rest is a moment; the connection
    // waits in the listen backlog meanwhile).
    std::size_t accept_rests() const;

private:
    explicit ServerControl(std::weak_ptr<LoopbackHttpServer> server) : server_(std::move(server)) {}
    std::weak_ptr<LoopbackHttpServer> server_;
};

}  // namespace orvane::net::server
