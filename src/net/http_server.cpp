#include "net/http_server.hpp"

#include <algorithm>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <array>
#include <atomic>
#include <list>
#include <optional>
#include <sstream>
#include <string_view>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

using Clock = std::chrono::steady_clock;

// Where a connection stands in its current request.
enum class Stage {
    awaiting,   // no byte of a request yet
    head,       // part of a request head
    body,       // the head, and the body still coming
    answering,  // the whole request: being handled or answered
    closing,    // refused: only the rest of its input is read and dropped
};

struct Connection {
    explicit Connection(tcp::socket socket)
        : descriptor(socket.native_handle()), stream(std::move(socket)), since(Clock::now()) {
        // Reads are made under the server's mutex, so they must never wait.
        beast::error_code ignored;
        stream.socket().non_blocking(true, ignored);
    }
    // Bytes that have come and are not read yet, looked at from the accept
    // loop. Zero once the socket is closed.
    std::size_t unread_bytes() const {
        int count = 0;
        return ::ioctl(descriptor, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    const int descriptor;
    beast::tcp_stream stream;
    // These books are guarded by the server's mutex and changed in the same
    // step as the read that takes bytes from the socket, so what the socket
    // has handed over is always in them, never waiting for a coroutine to
    // note it.
    Stage stage = Stage::awaiting;
    // When the current request began: the accept for a connection's first
    // request (a client that says nothing is timed from its connect), the
    // first byte for a later one, or the start of the wait between them.
    Clock::time_point since;
    // When its body began to come, and how many bytes of it the server has.
    Clock::time_point body_since;
    std::size_t body_bytes = 0;
    // It has been answered at least once, so its client speaks HTTP and
    // keeps the connection for its next request; a flood of silent
    // connections never gets this far.
    bool served = false;
    // Closed to make room for a newer connection.
    bool evicted = false;
};

bool is_transient_accept_error(const beast::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory ||
           error == beast::errc::too_many_files_open_in_system || error == asio::error::try_again;
}

HttpResponse plain_refusal(http::status status, std::string text, unsigned version) {
    HttpResponse response{status, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    // Room comes back within moments: a request in progress ends, or a
    // connection that holds a place without using it gives it up.
    if (status == http::status::service_unavailable) response.set(http::field::retry_after, "1");
    response.body() = std::move(text);
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

constexpr std::string_view busy_text = "server busy, try again";

// The refusal of a connection for want of room, as bytes that go out in one
// write that never waits.
const std::string& busy_answer_bytes() {
    static const std::string bytes = [] {
        std::ostringstream out;
        out << plain_refusal(http::status::service_unavailable, std::string(busy_text), 11);
        return out.str();
    }();
    return bytes;
}

void send_busy_answer(tcp::socket& socket) {
    const auto& bytes = busy_answer_bytes();
    [[maybe_unused]] auto sent = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A line of the head that begins with a blank continues the line before it
// (obsolete line folding), which a careful server refuses: two readers of
// the head could disagree on its fields. `head` ends with its blank line.
bool has_folded_line(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
        const char next = head[at + 2];
        if (next == ' ' || next == '\t') return true;
    }
    return false;
}

// What makes a parsed head one to refuse with 400, beyond the parser's own
// refusals; nothing when it is sound.
std::optional<std::string> head_fault(const http::request_parser<http::empty_body>& head) {
    const auto& fields = head.get();
    const auto [first, last] = fields.equal_range(http::field::host);
    const auto hosts = std::distance(first, last);
    if (fields.version() >= 11 && hosts == 0) return "request without a Host header";
    if (hosts > 1) return "request with more than one Host header";
    return std::nullopt;
}

// A connection that sent a whole head is told why it goes; the words go out
// in one write that never waits, before the close.
void close_on_own_strand(const std::shared_ptr<Connection>& connection, bool tell_busy = false) {
    asio::post(connection->stream.get_executor(), [connection, tell_busy] {
        auto& socket = connection->stream.socket();
        if (!socket.is_open()) return;
        if (tell_busy) send_busy_answer(socket);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    });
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

    std::size_t accept_rests() const { return accept_rests_.load(); }

    void run() {
        asio::co_spawn(
            strand_, [self = shared_from_this()] { return self->accept_loop(); },
            [self = shared_from_this()](std::exception_ptr failure) { self->report(failure); });
    }

    // The listening socket is closed before this returns, so a server that
    // replaces this one can bind its port at once.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        {
            std::lock_guard lock(acceptor_mutex_);
            // Out of the listening state before the close: a closed socket
            // lives on, still listening, while another thread is inside a
            // call on it (on a loaded machine, for milliseconds), and the
            // port is free to bind only once nothing listens on it.
            if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            beast::error_code ignored;
            acceptor_.close(ignored);
        }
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

    enum class AcceptOutcome { go_on, made_room, pause, stop };

    asio::awaitable<void> accept_loop() {
        for (;;) {
            const AcceptOutcome outcome = co_await accept_one();
            if (outcome == AcceptOutcome::stop) co_return;
            if (outcome == AcceptOutcome::pause) co_await pause_for(std::chrono::milliseconds(50));
            if (outcome == AcceptOutcome::made_room) co_await pause_for(limits_.eviction_pause);
        }
    }

    // Starts the accept under the acceptor's lock, so a stop from another
    // thread closes the acceptor either before (the accept fails at once)
    // or after (the accept is cancelled), never in the middle.
    auto accept_next(Strand connection_strand) {
        return asio::async_initiate<decltype(no_throw), void(beast::error_code, tcp::socket)>(
            [this](auto handler, Strand on) {
                std::lock_guard lock(acceptor_mutex_);
                acceptor_.async_accept(on, std::move(handler));
            },
            no_throw, connection_strand);
    }

    asio::awaitable<AcceptOutcome> accept_one() {
        auto connection_strand = asio::make_strand(io_);
        auto [error, socket] = co_await accept_next(connection_strand);
        if (error) {
            if (stopping()) co_return AcceptOutcome::stop;
            if (is_transient_accept_error(error)) {
                ++accept_rests_;
                co_return AcceptOutcome::pause;
            }
            if (on_error_) on_error_(error.message());
            co_return AcceptOutcome::stop;
        }
        bool made_room = false;
        auto entry = register_connection(socket, made_room);
        if (!entry) {
            if (stopping()) co_return AcceptOutcome::stop;
            turn_away(std::move(socket));
            co_return AcceptOutcome::go_on;
        }
        asio::co_spawn(
            connection_strand, [self = shared_from_this(), at = *entry] { return self->serve(at); }, asio::detached);
        co_return made_room ? AcceptOutcome::made_room : AcceptOutcome::go_on;
    }

    asio::awaitable<void> pause_for(std::chrono::milliseconds time) {
        asio::steady_timer pause(strand_, time);
        co_await pause.async_wait(no_throw);
    }

    using ConnectionList = std::list<std::shared_ptr<Connection>>;

    // None when stopping, or when every connection the cap allows is busy
    // with a request. At the cap a connection that holds its place without
    // using it makes room (see eviction_rank), so clients that connect and
    // say nothing, trickle a head, or send a head and hold its body back,
    // and connect again when dropped, cannot keep a reply from being read:
    // a reply's connection, the newest, sends its request at once, and
    // would only go after the whole cap had turned over. After each
    // eviction the accept loop pauses (`made_room`): what connects
    // meanwhile waits in the listen backlog, where the bytes it sends are
    // counted as its own when it is accepted, so a flood that reconnects as
    // fast as it is dropped turns the cap over no faster than once in the
    // cap times that pause, the least time a fresh connection has to send
    // its request.
    std::optional<ConnectionList::iterator> register_connection(tcp::socket& socket, bool& made_room) {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        bool room = connections_.size() - evicted_ < limits_.max_connections;
        if (!room) room = made_room = evict_one_for_newcomer();
        if (!room) return std::nullopt;
        return connections_.insert(connections_.end(), std::make_shared<Connection>(std::move(socket)));
    }

    // How readily a connection gives way to a new one; none when it is busy
    // with a request. Within a rank the one whose request began first goes.
    enum class Eviction { refused, holding, kept_alive };

    std::optional<Eviction> eviction_rank(const Connection& held, Clock::time_point now) const {
        if (held.evicted) return std::nullopt;
        switch (held.stage) {
            case Stage::closing: return Eviction::refused;
            case Stage::answering: return std::nullopt;
            // The first bytes of a request waiting to be read may be a
            // reply that came whole.
            case Stage::awaiting:
                if (held.unread_bytes() > 0) return std::nullopt;
                return held.served ? Eviction::kept_alive : Eviction::holding;
            // More bytes of a head already begun are a trickle like the
            // rest, or on a loaded machine every trickling connection would
            // look busy and a reply coming meanwhile would be closed.
            case Stage::head: return Eviction::holding;
            case Stage::body: return body_keeps_pace(held, now) ? std::nullopt : std::optional(Eviction::holding);
        }
        return std::nullopt;
    }

    // An agent sends its reply at once, a few KiB, and loopback carries it
    // in moments; a body that has come far slower than that since its head,
    // or not at all, only holds a place. Bytes waiting in the socket count
    // as come: a server slow to read them is no slow client.
    bool body_keeps_pace(const Connection& held, Clock::time_point now) const {
        const auto taken = std::chrono::duration_cast<std::chrono::microseconds>(now - held.body_since).count();
        const double due = static_cast<double>(limits_.slowest_body_rate) * static_cast<double>(taken) / 1e6;
        return static_cast<double>(held.body_bytes + held.unread_bytes()) >= due;
    }

    // Called with the mutex held: closes the connection of the most readily
    // evicted rank whose request began first; false when every connection
    // is busy. One that sent a whole head hears why.
    bool evict_one_for_newcomer() {
        const auto now = Clock::now();
        std::shared_ptr<Connection> chosen;
        std::optional<Eviction> chosen_rank;
        for (auto& held : connections_) {
            const auto rank = eviction_rank(*held, now);
            if (!rank) continue;
            if (chosen_rank && (*chosen_rank < *rank || (*chosen_rank == *rank && chosen->since <= held->since)))
                continue;
            chosen = held;
            chosen_rank = rank;
        }
        if (!chosen) return false;
        chosen->evicted = true;
        ++evicted_;
        close_on_own_strand(chosen, chosen->stage == Stage::body);
        return true;
    }

    // A connection there is no room for is told so and let go. Its answer
    // goes out at once; the connection then lingers while the client's
    // request comes in, up to a bound in time and in number, since closing
    // with the request unread would reset the connection and could destroy
    // the answer before the client reads it.
    void turn_away(tcp::socket socket) {
        {
            std::lock_guard lock(mutex_);
            if (turning_away_ < max_turning_away()) {
                ++turning_away_;
            } else {
                send_busy_answer(socket);
                beast::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                return;
            }
        }
        auto executor = socket.get_executor();
        asio::co_spawn(
            executor,
            [self = shared_from_this(), socket = std::move(socket)]() mutable {
                return self->linger_after_refusal(std::move(socket));
            },
            asio::detached);
    }

    std::size_t max_turning_away() const { return std::max<std::size_t>(limits_.max_connections / 4, 1); }

    asio::awaitable<void> linger_after_refusal(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        send_busy_answer(stream.socket());
        co_await discard_unread_input(stream);
        stream.close();
        std::lock_guard lock(mutex_);
        --turning_away_;
    }

    // The memory of bodies in flight that one request holds: taken as its
    // bytes arrive (a read's worth ahead), never for a length that a head
    // only announces, and given back when the request is done. Each body's
    // first bytes come from a reserve of its own connection, so a reply of
    // a few KiB always has room while large bodies fill the shared memory.
    class BodyMemory {
    public:
        explicit BodyMemory(LoopbackHttpServer& server) : server_(server) {}
        BodyMemory(const BodyMemory&) = delete;
        BodyMemory& operator=(const BodyMemory&) = delete;
        ~BodyMemory() {
            std::lock_guard lock(server_.mutex_);
            server_.bodies_in_flight_ -= shared_;
        }
        // False when the bodies in flight have no room for `bytes` in all.
        bool hold(std::size_t bytes) {
            if (bytes <= held_) return true;
            std::lock_guard lock(server_.mutex_);
            return hold_locked(bytes);
        }
        // The same, with the server's mutex held.
        bool hold_locked(std::size_t bytes) {
            if (bytes <= held_) return true;
            const std::size_t reserve = server_.limits_.body_reserve;
            const std::size_t shared = bytes > reserve ? bytes - reserve : 0;
            const std::size_t more = shared - shared_;
            if (more > server_.limits_.bodies_in_flight_limit - server_.bodies_in_flight_) return false;
            server_.bodies_in_flight_ += more;
            shared_ = shared;
            held_ = bytes;
            return true;
        }

    private:
        LoopbackHttpServer& server_;
        std::size_t held_ = 0;
        std::size_t shared_ = 0;  // of held_, beyond the reserve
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
    bool begin_request(Connection& connection, bool bytes_buffered, bool first) {
        std::lock_guard lock(mutex_);
        connection.stage = bytes_buffered ? Stage::head : Stage::awaiting;
        if (!first) connection.since = Clock::now();
        return !stopping_;
    }

    void enter_stage(Connection& connection, Stage stage) {
        std::lock_guard lock(mutex_);
        connection.stage = stage;
    }

    void begin_body(Connection& connection, std::size_t buffered) {
        std::lock_guard lock(mutex_);
        connection.stage = Stage::body;
        connection.body_since = Clock::now();
        connection.body_bytes = buffered;
    }

    void mark_served(Connection& connection) {
        std::lock_guard lock(mutex_);
        connection.served = true;
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Waits until the socket has bytes, then takes up to `most` of them
    // into `buffer` and lets `book` note them, in one step under the mutex:
    // eviction, which looks under the same mutex, sees the bytes either
    // still in the socket or already in the books. A connection evicted
    // meanwhile reads nothing more.
    template <class Book>
    asio::awaitable<beast::error_code> read_booked(Connection& connection, beast::flat_buffer& buffer, std::size_t most,
                                                   Clock::time_point deadline, Book book) {
        using namespace asio::experimental::awaitable_operators;
        auto& socket = connection.stream.socket();
        for (;;) {
            asio::steady_timer timer(connection.stream.get_executor(), deadline);
            auto waited = co_await (socket.async_wait(tcp::socket::wait_read, no_throw) || timer.async_wait(no_throw));
            if (waited.index() == 1) co_return beast::error::timeout;
            if (auto [error] = std::get<0>(waited); error) co_return error;
            std::lock_guard lock(mutex_);
            if (connection.evicted) co_return asio::error::operation_aborted;
            beast::error_code error;
            const std::size_t count = socket.read_some(buffer.prepare(most), error);
            if (error == asio::error::would_block || error == asio::error::try_again) continue;
            if (error) co_return error;
            buffer.commit(count);
            book();
            co_return beast::error_code{};
        }
    }

    // Feeds the parser what the buffer holds of a head; `error` keeps a
    // refusal of the parser, and `folded` tells a head with a folded line.
    static void parse_buffered_head(http::request_parser<http::empty_body>& head, beast::flat_buffer& buffer,
                                    beast::error_code& error, bool& folded) {
        while (!error && buffer.size() > 0 && !head.is_header_done()) {
            const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
            // The parser takes a head only whole, so the head is all here
            // when its end is.
            if (const auto end = bytes.find("\r\n\r\n"); end != std::string_view::npos)
                folded = folded || has_folded_line(bytes.substr(0, end + 4));
            const std::size_t used = head.put(buffer.data(), error);
            buffer.consume(used);
            if (error == http::error::need_more) {
                error = {};
                break;
            }
            if (used == 0) break;
        }
    }

    static Stage stage_of(const http::request_parser<http::empty_body>& head, const beast::error_code& error) {
        if (error || !head.is_header_done()) return Stage::head;
        return head.is_done() ? Stage::answering : Stage::body;
    }

    // Reads one request head. A new connection has the head deadline from
    // its accept on; a kept-alive one waits the idle time for the first
    // byte of its next request, then the head deadline.
    asio::awaitable<beast::error_code> read_head(Connection& connection, beast::flat_buffer& buffer,
                                                 http::request_parser<http::empty_body>& head, bool first,
                                                 bool& folded) {
        beast::error_code parse_error;
        bool started = buffer.size() > 0;
        auto deadline = Clock::now() + (first || started ? limits_.head_deadline : limits_.idle_timeout);
        if (started) {
            std::lock_guard lock(mutex_);
            parse_buffered_head(head, buffer, parse_error, folded);
            connection.stage = stage_of(head, parse_error);
            connection.body_since = Clock::now();
            connection.body_bytes = buffer.size();
        }
        while (!parse_error && !head.is_header_done()) {
            auto error = co_await read_booked(connection, buffer, 4096, deadline, [&] {
                if (!first && connection.stage == Stage::awaiting) connection.since = Clock::now();
                parse_buffered_head(head, buffer, parse_error, folded);
                connection.stage = stage_of(head, parse_error);
                connection.body_since = Clock::now();
                connection.body_bytes = buffer.size();
            });
            if (error) co_return error;
            if (!first && !started) deadline = Clock::now() + limits_.head_deadline;
            started = true;
        }
        co_return parse_error;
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
        for (bool first = true;; first = false) {
            if (!begin_request(connection, buffer.size() > 0, first)) co_return;
            if (!co_await serve_one_request(connection, buffer, first)) co_return;
        }
    }

    // One request from its head to the answer; false when the connection is
    // to be closed.
    asio::awaitable<bool> serve_one_request(Connection& connection, beast::flat_buffer& buffer, bool first) {
        // The head is read without a body, so a body's memory is only taken
        // once it has room among the bodies in flight.
        http::request_parser<http::empty_body> head;
        head.body_limit(limits_.body_limit);
        bool folded = false;
        const auto head_error = co_await read_head(connection, buffer, head, first, folded);
        const unsigned version = head.is_header_done() ? head.get().version() : 11;
        if (head_error == http::error::body_limit) {
            co_await refuse(connection, http::status::payload_too_large, "request body is larger than 2 MiB", version);
            co_return false;
        }
        if (is_malformed_request(head_error)) {
            co_await refuse(connection, http::status::bad_request, "malformed request", 11);
            co_return false;
        }
        if (head_error) co_return false;
        if (folded) {
            co_await refuse(connection, http::status::bad_request, "header lines folded over two lines", version);
            co_return false;
        }
        if (auto fault = head_fault(head)) {
            co_await refuse(connection, http::status::bad_request, *fault, version);
            co_return false;
        }
        co_return co_await read_body_and_answer(connection, buffer, head);
    }

    // What the next read of a body may bring, and so the room it takes
    // ahead: a read's worth, never more than the body still to come.
    static std::size_t next_read_size(const http::request_parser<net::detail::GrowingStringBody>& parser,
                                      std::size_t buffered) {
        constexpr std::size_t read_size = 16 * 1024;
        auto remaining = parser.content_length_remaining();
        if (!remaining) return read_size;
        const std::uint64_t left = *remaining > buffered ? *remaining - buffered : 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(left, read_size));
    }

    asio::awaitable<bool> read_body_and_answer(Connection& connection, beast::flat_buffer& buffer,
                                               http::request_parser<http::empty_body>& head) {
        if (expects_continue(head) && !head.is_done()) {
            enter_stage(connection, Stage::answering);
            HttpResponse go_on{http::status::continue_, head.get().version()};
            connection.stream.expires_after(limits_.write_deadline);
            auto [error, count] = co_await http::async_write(connection.stream, go_on, no_throw);
            if (error) co_return false;
            // The client sends its body only now.
            begin_body(connection, buffer.size());
        }
        http::request_parser<net::detail::GrowingStringBody> parser(std::move(head));
        parser.body_limit(limits_.body_limit);
        const auto deadline = Clock::now() + limits_.request_deadline;
        BodyMemory memory(*this);
        const unsigned version = parser.get().version();
        const bool head_only = parser.get().method() == http::verb::head;
        beast::error_code error;
        while (!parser.is_done()) {
            if (buffer.size() > 0) {
                if (!memory.hold(parser.get().body().size() + buffer.size())) break;
                const std::size_t used = parser.put(buffer.data(), error);
                buffer.consume(used);
                if (error == http::error::need_more) error = {};
                if (error) break;
                if (used > 0) continue;
            }
            const std::size_t ahead = std::max<std::size_t>(next_read_size(parser, buffer.size()), 1);
            if (!memory.hold(parser.get().body().size() + buffer.size() + ahead)) break;
            // The room for the read after this one is taken with the bytes
            // of this one, so once the socket has handed a body over, its
            // memory is in the books.
            auto read_error = co_await read_booked(connection, buffer, ahead, deadline, [&] {
                const std::size_t next = next_read_size(parser, buffer.size());
                memory.hold_locked(parser.get().body().size() + buffer.size() + next);
                connection.body_bytes = parser.get().body().size() + buffer.size();
            });
            if (read_error == beast::error::timeout) {
                co_await refuse(connection, http::status::request_timeout,
                                "the request's body did not come within " + seconds_text(limits_.request_deadline),
                                version);
                co_return false;
            }
            if (read_error) co_return false;  // closed, or made room for a newer connection
        }
        if (error == http::error::body_limit) {
            co_await refuse(connection, http::status::payload_too_large, "request body is larger than 2 MiB", version);
            co_return false;
        }
        if (is_malformed_request(error)) {
            co_await refuse(connection, http::status::bad_request, "malformed request", version);
            co_return false;
        }
        if (!parser.is_done()) {
            co_await refuse(connection, http::status::service_unavailable, std::string(busy_text), version);
            co_return false;
        }

        enter_stage(connection, Stage::answering);
        auto& parsed = parser.get();
        const HttpRequest request(std::move(parsed.base()), std::move(parsed.body()));
        HttpResponse response = answer(request);
        if (!co_await write(connection, std::move(response), head_only)) co_return false;
        mark_served(connection);
        co_return request.keep_alive() && !stopping();
    }

    static std::string seconds_text(std::chrono::milliseconds time) {
        if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
        return std::to_string(time.count()) + " ms";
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
        enter_stage(connection, Stage::closing);
        co_await write(connection, plain_refusal(status, std::move(text), version));
        co_await discard_unread_input(connection.stream);
    }

    // The answer to HEAD is the answer to the same GET without its body:
    // the head alone, its length as the body would have it.
    asio::awaitable<bool> write(Connection& connection, HttpResponse response, bool head_only = false) {
        connection.stream.expires_after(limits_.write_deadline);
        if (head_only) {
            http::response_serializer<http::string_body> serializer(response);
            auto [error, count] = co_await http::async_write_header(connection.stream, serializer, no_throw);
            co_return !error && response.keep_alive();
        }
        auto [error, count] = co_await http::async_write(connection.stream, response, no_throw);
        co_return !error && response.keep_alive();
    }

    // Closing with unread bytes pending would reset the connection and could
    // destroy the answer before the client reads it; so the rest of the
    // refused body is read and dropped, for a bounded time.
    asio::awaitable<void> discard_unread_input(beast::tcp_stream& stream) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(std::chrono::seconds(1));
        std::array<char, 16384> scratch;
        for (std::size_t total = 0; total < 8 * limits_.body_limit;) {
            auto [error, count] = co_await stream.async_read_some(asio::buffer(scratch), no_throw);
            if (error) break;
            total += count;
        }
    }

    // Idle keep-alive connections go at once; the others get the drain time.
    void stop_on_strand() {
        bool draining = false;
        {
            std::lock_guard lock(mutex_);
            for (auto& connection : connections_) {
                if (connection->stage == Stage::awaiting) close_on_own_strand(connection);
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

    // Only for starting an accept and for closing the acceptor.
    std::mutex acceptor_mutex_;
    std::mutex mutex_;
    bool stopping_ = false;
    ConnectionList connections_;
    std::size_t evicted_ = 0;  // of connections_, closed and not yet gone
    std::size_t turning_away_ = 0;  // refused connections lingering for their request
    std::size_t bodies_in_flight_ = 0;
    std::atomic<std::size_t> accept_rests_{0};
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

std::size_t ServerControl::accept_rests() const {
    auto server = server_.lock();
    return server ? server->accept_rests() : 0;
}

}  // namespace orvane::net::server
