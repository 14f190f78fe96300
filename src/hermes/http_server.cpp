/*
 * Serves HTTP requests over connections taken from a given acceptor, passing each fully read
 * request to one handler and writing back its response. An accept loop runs on the server's strand
 * and starts one coroutine per connection on a strand of its own; they share the connection list,
 * the stop flag and the idle flags, which a mutex guards. Stopping closes the acceptor and the
 * idle connections at once and gives busy ones a limited time to finish. Running coroutines and
 * pending handlers own the server, while the control handle merely observes it.
 */
#include "hermes/http_server.hpp"

#include <array>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace orvane::hermes::callback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    // Guarded by the server's mutex: waiting for the first byte of a request.
    bool idle = true;
};

// Sockets are not safe for concurrent use, so the close is posted to the connection's strand; the
// captured pointer keeps the connection alive if it leaves the list first. Closing makes a pending
// read or write complete with an error, which ends its coroutine.
void close_on_own_strand(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->stream.get_executor(), [connection] {
        beast::error_code ignored;
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        connection->stream.socket().close(ignored);
    });
}

// Errors that can pass by themselves, such as running out of descriptors until other connections
// close; the accept loop retries after these and ends on others.
bool is_transient_accept_error(const beast::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory ||
           error == beast::errc::too_many_files_open_in_system || error == asio::error::try_again;
}

HttpResponse plain_refusal(http::status status, std::string text, unsigned version) {
    HttpResponse response{status, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(text);
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

// A request the parser refused (not one cut short by the peer or a deadline).
bool is_malformed_request(const beast::error_code& error) {
    // Timeouts and socket errors belong to other categories and fail the first test. A body over
    // the limit would count as malformed here, so the caller must test for it beforehand.
    return error && error.category() == http::make_error_code(http::error::bad_method).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message &&
           error != http::error::need_more;
}

}  // namespace

class LoopbackHttpServer : public std::enable_shared_from_this<LoopbackHttpServer> {
public:
    LoopbackHttpServer(asio::io_context& io, tcp::acceptor acceptor, RequestHandler handler,
                       std::function<void(const std::string&)> on_error, ServerLimits limits)
        : io_(io),
          strand_(asio::make_strand(io)),
          acceptor_(std::move(acceptor)),
          drain_timer_(strand_),
          handler_(std::move(handler)),
          on_error_(std::move(on_error)),
          limits_(limits) {}

    void run() {
        asio::co_spawn(strand_, [self = shared_from_this()] { return self->accept_loop(); }, asio::detached);
    }

    void stop() {
        asio::post(strand_, [self = shared_from_this()] { self->stop_on_strand(); });
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            // The accepted socket is bound to its own strand, so the steps of one connection never
            // run concurrently, while separate connections can.
            auto connection_strand = asio::make_strand(io_);
            auto [error, socket] = co_await acceptor_.async_accept(connection_strand, no_throw);
            if (error) {
                if (stopping()) co_return;
                if (is_transient_accept_error(error)) {
                    co_await pause_after_transient_error();
                    continue;
                }
                if (on_error_) on_error_(error.message());
                co_return;
            }
            auto entry = register_connection(std::move(socket));
            // An accept may complete just before the stop; the socket is then dropped without
            // being registered, and its destructor closes it.
            if (!entry) co_return;
            // The captured self keeps the server alive while serve runs, and list iterators stay
            // valid as other entries come and go.
            asio::co_spawn(
                connection_strand, [self = shared_from_this(), at = *entry] { return self->serve(at); },
                asio::detached);
        }
    }

    asio::awaitable<void> pause_after_transient_error() {
        asio::steady_timer pause(strand_, std::chrono::milliseconds(50));
        co_await pause.async_wait(no_throw);
    }

    using ConnectionList = std::list<std::shared_ptr<Connection>>;

    std::optional<ConnectionList::iterator> register_connection(tcp::socket socket) {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        return connections_.insert(connections_.end(), std::make_shared<Connection>(std::move(socket)));
    }

    void unregister_connection(ConnectionList::iterator connection) {
        std::lock_guard lock(mutex_);
        connections_.erase(connection);
        // The last connection to leave after a stop cancels the drain timer, whose handler would
        // otherwise own the server until the limit. The timer belongs to the server's strand,
        // hence the post.
        if (stopping_ && connections_.empty())
            asio::post(strand_, [self = shared_from_this()] { self->drain_timer_.cancel(); });
    }

    // False when the server is stopping: the connection is then closed
    // instead of waiting for another request.
    bool mark_idle(Connection& connection, bool idle) {
        // Setting the flag and reading stopping_ under one lock leaves no gap: either the stop
        // sees an idle connection and closes it, or this call returns false.
        std::lock_guard lock(mutex_);
        connection.idle = idle;
        return !stopping_;
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    asio::awaitable<void> serve(ConnectionList::iterator entry) {
        auto& connection = **entry;
        // The list's reference goes away in unregister_connection; this copy keeps `connection`
        // valid until the coroutine ends.
        auto keep = *entry;
        co_await serve_requests(connection);
        beast::error_code ignored;
        connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        connection.stream.close();
        unregister_connection(entry);
    }

    asio::awaitable<void> serve_requests(Connection& connection) {
        beast::flat_buffer buffer;
        for (;;) {
            // Bytes left over from the previous read mean that the next request has already begun
            // to arrive, so the idle wait is skipped.
            if (buffer.size() == 0) {
                if (!mark_idle(connection, true)) co_return;
                connection.stream.expires_after(limits_.idle_timeout);
                auto [error, count] = co_await connection.stream.async_read_some(buffer.prepare(4096), no_throw);
                if (error) co_return;
                buffer.commit(count);
            }
            mark_idle(connection, false);

            http::request_parser<http::string_body> parser;
            parser.body_limit(limits_.body_limit);
            connection.stream.expires_after(limits_.request_deadline);
            auto [read_error, read_count] = co_await http::async_read(connection.stream, buffer, parser, no_throw);
            if (read_error == http::error::body_limit) {
                co_await write(connection, plain_refusal(http::status::payload_too_large, "request body is larger than 2 MiB",
                                                parser.get().version()));
                co_await discard_unread_input(connection);
                co_return;
            }
            // The version may not have been parsed at this point, so the refusal uses 11, meaning
            // HTTP/1.1.
            if (is_malformed_request(read_error)) {
                co_await write(connection, plain_refusal(http::status::bad_request, "malformed request", 11));
                co_return;
            }
            if (read_error) co_return;

            const HttpRequest& request = parser.get();
            // The handler runs synchronously on this connection's strand, so several threads may
            // be inside it at once if they all run the io_context.
            HttpResponse response = handler_(request);
            response.keep_alive(request.keep_alive() && !stopping());
            if (!co_await write(connection, std::move(response))) co_return;
            // A stop that arrives during the write is caught here, after the response went out
            // with keep-alive still set.
            if (!request.keep_alive() || stopping()) co_return;
        }
    }

    asio::awaitable<bool> write(Connection& connection, HttpResponse response) {
        connection.stream.expires_after(limits_.write_deadline);
        auto [error, count] = co_await http::async_write(connection.stream, response, no_throw);
        co_return !error && response.keep_alive();
    }

    // Closing with unread bytes pending would reset the connection and could
    // destroy the answer before the client reads it; so the rest of the
    // refused body is read and dropped, for a bounded time.
    asio::awaitable<void> discard_unread_input(Connection& connection) {
        beast::error_code ignored;
        connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once for the whole loop, so a slow sender gets one second in all; with a 2 MiB body
        // limit, the loop also ends once 16 MiB have been dropped.
        connection.stream.expires_after(std::chrono::seconds(1));
        std::array<char, 16384> scratch;
        for (std::size_t total = 0; total < 8 * limits_.body_limit;) {
            auto [error, count] = co_await connection.stream.async_read_some(asio::buffer(scratch), no_throw);
            if (error) break;
            total += count;
        }
    }

    void stop_on_strand() {
        beast::error_code ignored;
        acceptor_.close(ignored);
        bool draining = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            for (auto& connection : connections_) {
                if (connection->idle) close_on_own_strand(connection);
                else draining = true;
            }
        }
        if (!draining) return;
        drain_timer_.expires_after(limits_.drain_limit);
        drain_timer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error) return;
            std::lock_guard lock(self->mutex_);
            for (auto& connection : self->connections_) close_on_own_strand(connection);
        });
    }

    asio::io_context& io_;
    Strand strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer drain_timer_;
    RequestHandler handler_;
    std::function<void(const std::string&)> on_error_;
    ServerLimits limits_;

    std::mutex mutex_;
    bool stopping_ = false;
    ConnectionList connections_;
};

ServerControl ServerControl::start(asio::io_context& io, tcp::acceptor acceptor, RequestHandler handler,
                                   std::function<void(const std::string&)> on_error, ServerLimits limits) {
    // run calls shared_from_this, which needs an owning shared_ptr, so it cannot be called from
    // the constructor. Once this local pointer is gone, the accept loop's coroutine holds the
    // server.
    auto server = std::make_shared<LoopbackHttpServer>(io, std::move(acceptor), std::move(handler),
                                                       std::move(on_error), limits);
    server->run();
    return ServerControl(server);
}

void ServerControl::stop() const {
    if (auto server = server_.lock()) server->stop();
}

// stop merely posts work, so this turns true later, when the last coroutine and handler have let
// go of the server.
bool ServerControl::finished() const { return server_.expired(); }

}  // namespace orvane::hermes::callback
