#include "net/http_server.hpp"

#include <algorithm>
#include <sys/ioctl.h>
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
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>

#include "net/detail/growing_body.hpp"

namespace orvane::net::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

struct Connection {
    explicit Connection(tcp::socket socket) : descriptor(socket.native_handle()), stream(std::move(socket)) {}
    // Bytes that have come and are not read yet, looked at from the accept
    // loop: a request that arrived with its connection waits there until
    // its own coroutine reads it. Zero once the socket is closed.
    std::size_t unread_bytes() const {
        int count = 0;
        return ::ioctl(descriptor, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    const int descriptor;
    beast::tcp_stream stream;
    // Guarded by the server's mutex: waiting for the first byte of a request.
    bool idle = true;
    // Guarded too: its request head has not all come yet (or the next one,
    // on a kept-alive connection), so closing it costs no request in progress.
    bool before_head = true;
    // Guarded too: it has been answered at least once, so its client speaks
    // HTTP and keeps the connection for its next request; a flood of silent
    // connections never gets this far.
    bool served = false;
    // Guarded too: closed to make room for a newer connection.
    bool evicted = false;
};

void close_on_own_strand(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->stream.get_executor(), [connection] {
        beast::error_code ignored;
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        connection->stream.socket().close(ignored);
    });
}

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

bool expects_continue(const http::request_parser<http::empty_body>& head) {
    auto it = head.get().find(http::field::expect);
    return it != head.get().end() && beast::iequals(it->value(), "100-continue");
}

// A request the parser refused (not one cut short by the peer or a deadline).
bool is_malformed_request(const beast::error_code& error) {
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
        asio::co_spawn(
            strand_, [self = shared_from_this()] { return self->accept_loop(); },
            [self = shared_from_this()](std::exception_ptr failure) { self->report(failure); });
    }

    void stop() {
        asio::post(strand_, [self = shared_from_this()] { self->stop_on_strand(); });
    }

private:
    // Serving that ends by an exception is an error like any other.
    void report(std::exception_ptr failure) {
        if (!failure || !on_error_) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            on_error_(error.what());
        } catch (...) {
            on_error_("unknown failure");
        }
    }

    enum class AcceptOutcome { go_on, pause, stop };

    asio::awaitable<void> accept_loop() {
        for (;;) {
            const AcceptOutcome outcome = co_await accept_one();
            if (outcome == AcceptOutcome::stop) co_return;
            if (outcome == AcceptOutcome::pause) co_await pause_after_transient_error();
        }
    }

    asio::awaitable<AcceptOutcome> accept_one() {
        auto connection_strand = asio::make_strand(io_);
        auto [error, socket] = co_await acceptor_.async_accept(connection_strand, no_throw);
        if (error) {
            if (stopping()) co_return AcceptOutcome::stop;
            if (is_transient_accept_error(error)) co_return AcceptOutcome::pause;
            if (on_error_) on_error_(error.message());
            co_return AcceptOutcome::stop;
        }
        auto entry = register_connection(std::move(socket));
        // Over the cap that connection is already closed.
        if (!entry) co_return stopping() ? AcceptOutcome::stop : AcceptOutcome::go_on;
        asio::co_spawn(
            connection_strand, [self = shared_from_this(), at = *entry] { return self->serve(at); }, asio::detached);
        co_return AcceptOutcome::go_on;
    }

    asio::awaitable<void> pause_after_transient_error() {
        asio::steady_timer pause(strand_, std::chrono::milliseconds(50));
        co_await pause.async_wait(no_throw);
    }

    using ConnectionList = std::list<std::shared_ptr<Connection>>;

    // None when stopping, or when every connection the cap allows is busy
    // with a request: a connection beyond the cap is closed at once, so a
    // flood of them costs no more descriptors than the cap. At the cap the
    // oldest connection that has not sent its whole request head (and has
    // nothing waiting to be read) makes room, so clients that connect and
    // say nothing, and connect again when dropped, cannot keep a reply from
    // being read. Among those, one that has sent nothing at all goes before
    // one partway through its head, and a kept-alive connection that has
    // already been answered goes last: its client is no flood's.
    std::optional<ConnectionList::iterator> register_connection(tcp::socket socket) {
        std::lock_guard lock(mutex_);
        bool room = !stopping_ && connections_.size() - evicted_ < limits_.max_connections;
        if (!stopping_ && !room) room = evict_one_for_newcomer();
        if (!room) {
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            return std::nullopt;
        }
        return connections_.insert(connections_.end(), std::make_shared<Connection>(std::move(socket)));
    }

    // How readily a connection gives way to a new one; none when it is busy
    // with a request.
    enum class Eviction { silent_newcomer, partial_head, kept_alive };

    static std::optional<Eviction> eviction_rank(const Connection& held) {
        // One whose request is waiting to be read is no idle one.
        if (held.evicted || !held.before_head || held.unread_bytes() > 0) return std::nullopt;
        if (held.served) return Eviction::kept_alive;
        return held.idle ? Eviction::silent_newcomer : Eviction::partial_head;
    }

    // Called with the mutex held: closes the oldest connection of the most
    // readily evicted rank; false when every connection is busy.
    bool evict_one_for_newcomer() {
        std::shared_ptr<Connection> chosen;
        std::optional<Eviction> chosen_rank;
        for (auto& held : connections_) {
            const auto rank = eviction_rank(*held);
            if (!rank || (chosen_rank && *chosen_rank <= *rank)) continue;
            chosen = held;
            chosen_rank = rank;
            if (*rank == Eviction::silent_newcomer) break;
        }
        if (!chosen) return false;
        chosen->evicted = true;
        ++evicted_;
        close_on_own_strand(chosen);
        return true;
    }

    // The memory of bodies in flight that one request holds: taken as its
    // bytes arrive (a read's worth ahead), never for a length that a head
    // only announces, and given back when the request is done.
    class BodyMemory {
    public:
        explicit BodyMemory(LoopbackHttpServer& server) : server_(server) {}
        BodyMemory(const BodyMemory&) = delete;
        BodyMemory& operator=(const BodyMemory&) = delete;
        ~BodyMemory() {
            std::lock_guard lock(server_.mutex_);
            server_.bodies_in_flight_ -= held_;
        }
        // False when the bodies in flight have no room for `bytes` in all.
        bool hold(std::size_t bytes) {
            if (bytes <= held_) return true;
            std::lock_guard lock(server_.mutex_);
            const std::size_t more = bytes - held_;
            if (more > server_.limits_.bodies_in_flight_limit - server_.bodies_in_flight_) return false;
            server_.bodies_in_flight_ += more;
            held_ = bytes;
            return true;
        }

    private:
        LoopbackHttpServer& server_;
        std::size_t held_ = 0;
    };

    void unregister_connection(ConnectionList::iterator connection) {
        std::lock_guard lock(mutex_);
        if ((*connection)->evicted) --evicted_;
        connections_.erase(connection);
        if (stopping_ && connections_.empty())
            asio::post(strand_, [self = shared_from_this()] { self->drain_timer_.cancel(); });
    }

    // False when the server is stopping: the connection is then closed
    // instead of waiting for another request.
    bool mark_idle(Connection& connection, bool idle) {
        std::lock_guard lock(mutex_);
        connection.idle = idle;
        if (idle) connection.before_head = true;
        return !stopping_;
    }

    void mark_head_done(Connection& connection) {
        std::lock_guard lock(mutex_);
        connection.before_head = false;
    }

    void mark_served(Connection& connection) {
        std::lock_guard lock(mutex_);
        connection.served = true;
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    asio::awaitable<void> serve(ConnectionList::iterator entry) {
        auto& connection = **entry;
        auto keep = *entry;
        try {
            co_await serve_requests(connection);
        } catch (const std::exception&) {
            // Whatever failed, the connection is closed and let go below.
        }
        beast::error_code ignored;
        connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        connection.stream.close();
        unregister_connection(entry);
    }

    asio::awaitable<void> serve_requests(Connection& connection) {
        beast::flat_buffer buffer;
        // A new connection has the head deadline from its accept on.
        connection.stream.expires_after(limits_.head_deadline);
        for (bool first = true;; first = false) {
            if (buffer.size() == 0) {
                if (!mark_idle(connection, true)) co_return;
                if (!first) connection.stream.expires_after(limits_.idle_timeout);
                auto [error, count] = co_await connection.stream.async_read_some(buffer.prepare(4096), no_throw);
                if (error) co_return;
                buffer.commit(count);
            }
            mark_idle(connection, false);
            if (!first) connection.stream.expires_after(limits_.head_deadline);
            if (!co_await serve_one_request(connection, buffer)) co_return;
        }
    }

    // One request from its head to the answer; false when the connection is
    // to be closed.
    asio::awaitable<bool> serve_one_request(Connection& connection, beast::flat_buffer& buffer) {
        // The head is read without a body, so a body's memory is only taken
        // once it has room among the bodies in flight.
        http::request_parser<http::empty_body> head;
        head.body_limit(limits_.body_limit);
        auto [head_error, head_count] = co_await http::async_read_header(connection.stream, buffer, head, no_throw);
        const unsigned version = head.is_header_done() ? head.get().version() : 11;
        if (head_error == http::error::body_limit) {
            co_await refuse(connection, http::status::payload_too_large, "request body is larger than 2 MiB", version);
            co_return false;
        }
        if (is_malformed_request(head_error)) {
            co_await write(connection, plain_refusal(http::status::bad_request, "malformed request", 11));
            co_return false;
        }
        if (head_error) co_return false;
        mark_head_done(connection);
        co_return co_await read_body_and_answer(connection, buffer, head);
    }

    asio::awaitable<bool> read_body_and_answer(Connection& connection, beast::flat_buffer& buffer,
                                               http::request_parser<http::empty_body>& head) {
        if (expects_continue(head)) {
            HttpResponse go_on{http::status::continue_, head.get().version()};
            connection.stream.expires_after(limits_.write_deadline);
            auto [error, count] = co_await http::async_write(connection.stream, go_on, no_throw);
            if (error) co_return false;
        }
        http::request_parser<net::detail::GrowingStringBody> parser(std::move(head));
        parser.body_limit(limits_.body_limit);
        connection.stream.expires_after(limits_.request_deadline);
        BodyMemory memory(*this);
        const unsigned version = parser.get().version();
        // What one read may bring, and so the room it takes ahead.
        constexpr std::size_t read_size = 16 * 1024;
        beast::error_code error;
        while (!parser.is_done()) {
            const std::size_t held = parser.get().body().size() + buffer.size();
            if (buffer.size() > 0) {
                if (!memory.hold(held)) break;
                const std::size_t used = parser.put(buffer.data(), error);
                buffer.consume(used);
                if (error == http::error::need_more) error = {};
                if (error) break;
                if (used > 0) continue;
            }
            std::size_t ahead = read_size;
            if (auto remaining = parser.content_length_remaining())
                ahead = static_cast<std::size_t>(std::clamp<std::uint64_t>(*remaining, 1, read_size));
            if (!memory.hold(held + ahead)) break;
            auto [read_error, count] = co_await connection.stream.async_read_some(buffer.prepare(ahead), no_throw);
            if (read_error) co_return false;  // closed, or the request deadline passed
            buffer.commit(count);
        }
        if (error == http::error::body_limit) {
            co_await refuse(connection, http::status::payload_too_large, "request body is larger than 2 MiB", version);
            co_return false;
        }
        if (is_malformed_request(error)) {
            co_await write(connection, plain_refusal(http::status::bad_request, "malformed request", 11));
            co_return false;
        }
        if (!parser.is_done()) {
            co_await refuse(connection, http::status::service_unavailable, "server busy, try again", version);
            co_return false;
        }

        auto& parsed = parser.get();
        const HttpRequest request(std::move(parsed.base()), std::move(parsed.body()));
        HttpResponse response = answer(request);
        if (!co_await write(connection, std::move(response))) co_return false;
        mark_served(connection);
        co_return request.keep_alive() && !stopping();
    }

    // The handler's answer; an exception in it is answered with 500 and
    // ends the connection, never the server.
    HttpResponse answer(const HttpRequest& request) {
        try {
            HttpResponse response = handler_(request);
            response.keep_alive(request.keep_alive() && !stopping());
            return response;
        } catch (const std::exception&) {}
        return plain_refusal(http::status::internal_server_error, "internal server error", request.version());
    }

    // Answers without reading the body the client may still be sending.
    asio::awaitable<void> refuse(Connection& connection, http::status status, std::string text, unsigned version) {
        co_await write(connection, plain_refusal(status, std::move(text), version));
        co_await discard_unread_input(connection);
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
    std::size_t evicted_ = 0;  // of connections_, closed and not yet gone
    std::size_t bodies_in_flight_ = 0;
};

ServerControl ServerControl::start(asio::io_context& io, tcp::acceptor acceptor, RequestHandler handler,
                                   std::function<void(const std::string&)> on_error, ServerLimits limits) {
    auto server =
        std::make_shared<LoopbackHttpServer>(io, std::move(acceptor), std::move(handler), std::move(on_error), limits);
    server->run();
    return ServerControl(server);
}

void ServerControl::stop() const {
    if (auto server = server_.lock()) server->stop();
}

bool ServerControl::finished() const { return server_.expired(); }

}  // namespace orvane::net::server
