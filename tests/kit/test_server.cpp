/*
 * Runs an HTTP and WebSocket server on loopback for tests, with or without TLS, and records what
 * clients send. One I/O thread runs accept_loop, which starts a serve coroutine per non-silent
 * connection; serve parses a request, records it, picks a route by path prefix and writes the
 * answer. An upgrade that matches a WebSocket route moves the stream into a Session, whose handler
 * gets its own thread and reaches the stream only through coroutines run on the I/O thread.
 * Routes, recordings and flags sit in State under one mutex, and changes go through update(),
 * which wakes the waiters. Sockets belong to the I/O thread, so stop() posts their closing there
 * before it joins any thread.
 */
#include "test_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "certificate.hpp"
#include "net/tls.hpp"

namespace orvane::testkit {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {
// Makes an awaited operation yield a tuple that starts with its error code instead of throwing, so
// a dropped connection is an ordinary branch in the coroutines below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Lets stop() close plain and TLS connections and sessions through one type, without knowing which
// stream they hold.
struct Closable {
    virtual ~Closable() = default;
    virtual void close_now() = 0;  // io thread only
};

// A prefix longer than the text compares unequal, since substr stops at the end of the text. An
// empty prefix matches any path.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Builds the head only, unless raw is set; serve() appends the body. Content-Length counts the
// full body even when serve() will send half of it: a 5-byte body with close_mid_body is announced
// as 5 and sent as 2, so the client sees a truncated answer.
std::string serialize(const Response& response) {
    if (response.raw) return *response.raw;
    std::string reason = response.reason;
    if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(response.status)));
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
    for (const auto& header : response.headers) out += header.name + ": " + header.value + "\r\n";
    if (!net::find_header(response.headers, "Content-Length") &&
        !net::find_header(response.headers, "Transfer-Encoding"))
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    return out + "\r\n";
}

// Reaches the TCP socket under a plain or a TLS stream, so what is done to it bypasses TLS.
template <class Stream>
tcp::socket& raw_socket(Stream& stream) {
    return beast::get_lowest_layer(stream).socket();
}

// Linger with a zero timeout makes the close discard unsent data and send RST instead of the usual
// FIN. Errors are ignored because the peer may already have ended the connection.
template <class Stream>
void reset_connection(Stream& stream) {
    boost::system::error_code ignored;
    raw_socket(stream).set_option(asio::socket_base::linger(true, 0), ignored);
    raw_socket(stream).close(ignored);
}

}  // namespace

// Without a "?" find gives npos, and substr then returns the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

Response Response::json(std::uint16_t status, std::string body) {
    return Response{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

Response Response::bytes(std::uint16_t status, std::string content_type, std::string body) {
    return Response{.status = status, .headers = {{"Content-Type", std::move(content_type)}}, .body = std::move(body)};
}

struct TestServer::State : std::enable_shared_from_this<TestServer::State> {
    struct HttpRoute {
        std::string method, prefix;
        HttpHandler handler;
    };
    struct WsRoute {
        std::string prefix;
        WsHandler handler;
    };

    explicit State(ServerOptions opts) : options(std::move(opts)), acceptor(std::in_place, io) {}

    ServerOptions options;
    // Held so that stop() can destroy a context that never ran out (the
    // acceptor first, as it uses the context's services).
    std::optional<asio::io_context> io_storage{std::in_place};
    // Members are initialised in declaration order, so this reference must stay after io_storage
    // and before acceptor, which the constructor builds from it.
    asio::io_context& io = *io_storage;
    std::optional<tcp::acceptor> acceptor;
    // Written once in the TestServer constructor before the I/O thread starts, so port() reads it
    // without the mutex.
    std::uint16_t port = 0;
    ServerCertificate certificate;
    // Set only when options.tls is true; accept_loop chooses the stream type by whether it holds a
    // value.
    std::optional<asio::ssl::context> tls;
    std::thread io_thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    std::vector<HttpRoute> http_routes;
    std::vector<WsRoute> ws_routes;
    std::vector<std::thread> handler_threads;
    bool stopping = false;
    // Set by the I/O thread after run() returns. stop() waits on this flag because a thread join
    // cannot have a time limit.
    bool io_ran_out = false;
    std::uint64_t version = 0;  // bumped by every update, for waiters

    // io thread only
    std::map<std::uint64_t, std::weak_ptr<Closable>> live;
    std::uint64_t next_id = 0;

    template <class F>
    void update(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
            ++version;
        }
        changed.notify_all();
    }

    std::uint64_t track(const std::shared_ptr<Closable>& connection) {
        live[++next_id] = connection;
        return next_id;
    }

    // Runs op on the I/O thread and waits for it; false when the server stops first.
    bool run_blocking(std::function<awaitable<bool>()> op) {
        auto done = std::make_shared<std::optional<bool>>();
        asio::co_spawn(
            io,
            [self = shared_from_this(), op = std::move(op), done]() -> awaitable<void> {
                const bool ok = co_await op();
                self->update([&] { *done = ok; });
            },
            asio::detached);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done->has_value() || stopping; });
        return done->value_or(false);
    }

    // Returns the position and not a reference: later requests can reallocate the vector, while
    // positions hold because entries are only appended.
    std::size_t record(RecordedRequest request) {
        std::size_t index = 0;
        update([&] {
            index = requests.size();
            requests.push_back(std::move(request));
        });
        return index;
    }

    // Returns a copy of the handler so that it runs after the mutex is released. A handler can
    // therefore call requests() or on(), which lock the same mutex.
    std::optional<HttpHandler> http_route(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        for (const auto& route : http_routes)
            if ((route.method == "*" || route.method == method) && starts_with(path, route.prefix))
                return route.handler;
        return std::nullopt;
    }

    std::optional<WsHandler> ws_route(const std::string& path) {
        std::lock_guard lock(mutex);
        for (const auto& route : ws_routes)
            if (starts_with(path, route.prefix)) return route.handler;
        return std::nullopt;
    }

    awaitable<void> accept_loop();
    template <class Stream>
    awaitable<void> serve(Stream stream);
    void stop();
};

namespace {

// One accepted connection until it hands over to a WebSocket session.
template <class Stream>
class Connection final : public Closable {
public:
    explicit Connection(Stream stream) : stream(std::move(stream)) {}
    void close_now() override {
        boost::system::error_code ignored;
        raw_socket(stream).close(ignored);
        // A connection parked on the timer has no socket operation pending, so closing the socket
        // alone would not wake it.
        if (park) park->cancel();
    }
    Stream stream;
    std::optional<asio::steady_timer> park;
};

template <class Stream>
class Session final : public WsSession, public Closable, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(std::shared_ptr<TestServer::State> state, Stream stream, RecordedRequest request, std::size_t index)
        : state_(std::move(state)), ws_(std::move(stream)), request_(std::move(request)), index_(index) {}

    const RecordedRequest& request() const override { return request_; }

    // Frames already queued are handed out before a stop is reported as end. After the
    // connection's own end frame has been taken, further calls wait out the timeout and return
    // nullopt while the server runs.
    std::optional<WsFrame> receive(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, timeout, [&] { return !inbox_.empty() || state_->stopping; });
        // A stopping server ends the connection for whoever still reads it.
        if (inbox_.empty() && state_->stopping) return WsFrame{WsFrame::Kind::end, {}, {}};
        if (inbox_.empty()) return std::nullopt;
        WsFrame frame = std::move(inbox_.front());
        inbox_.pop_front();
        return frame;
    }

    bool send_text(std::string text) override { return write(true, std::move(text)); }
    bool send_binary(std::string bytes) override { return write(false, std::move(bytes)); }

    // The payload must fit Beast's ping_data, at most 125 bytes. True means the ping was written;
    // the client's pong arrives later through receive().
    bool ping(std::string payload) override {
        return state_->run_blocking([self = this->shared_from_this(), payload]() -> awaitable<bool> {
            auto [error] = co_await self->ws_.async_ping(websocket::ping_data(payload), kAwait);
            co_return !error;
        });
    }

    // True says only that the close was handed to the I/O thread, not that the frame went out or
    // was answered.
    bool close(std::uint16_t code, std::string reason) override {
        // Sent on the I/O thread without waiting for the client's answer,
        // which the read loop records.
        return state_->run_blocking([self = this->shared_from_this(), code, reason]() -> awaitable<bool> {
            asio::co_spawn(
                self->ws_.get_executor(),
                [self, code, reason]() -> awaitable<void> {
                    co_await self->ws_.async_close(
                        websocket::close_reason(static_cast<websocket::close_code>(code), reason), kAwait);
                },
                asio::detached);
            co_return true;
        });
    }

    void reset() override {
        state_->run_blocking([self = this->shared_from_this()]() -> awaitable<bool> {
            reset_connection(self->ws_.next_layer());
            co_return true;
        });
    }

    void close_and_drop(std::uint16_t code, std::string reason) override {
        // A server's frame is unmasked: FIN and opcode 8, a short length, the
        // code in network order, the reason.
        reason.resize(std::min<std::size_t>(reason.size(), 123));
        // Code 1000 is 0x03e8, so with the reason "done" the frame is 88 06 03 e8 followed by the
        // four letters.
        std::string frame{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                          static_cast<char>(code & 0xff)};
        frame += reason;
        state_->run_blocking([self = this->shared_from_this(), frame]() -> awaitable<bool> {
            // Written to the layer below the WebSocket, so Beast does not start a closing
            // handshake, yet a TLS stream still encrypts the bytes. Closing the socket afterwards
            // makes the pending read in read_loop fail, which delivers end.
            auto [error, size] = co_await asio::async_write(self->ws_.next_layer(), asio::buffer(frame), kAwait);
            boost::system::error_code ignored;
            raw_socket(self->ws_.next_layer()).shutdown(tcp::socket::shutdown_both, ignored);
            raw_socket(self->ws_.next_layer()).close(ignored);
            co_return !error;
        });
    }

    void close_now() override {
        boost::system::error_code ignored;
        raw_socket(ws_.next_layer()).close(ignored);
    }

    awaitable<bool> accept(const http::request<http::string_body>& upgrade) {
        auto [error] = co_await ws_.async_accept(upgrade, kAwait);
        co_return !error;
    }

    // Records and queues what the client sends until the connection ends.
    awaitable<void> read_loop() {
        // Beast calls this while async_read is in progress, so control frames are queued in order
        // with the messages around them. Capturing this is enough because serve() holds the
        // session until read_loop returns.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) deliver({WsFrame::Kind::ping, std::string(payload), {}});
            if (kind == websocket::frame_type::pong) deliver({WsFrame::Kind::pong, std::string(payload), {}});
        });
        // Zero turns off Beast's limit on message size, so a large message is recorded instead of
        // failing the read.
        ws_.read_message_max(0);
        while (true) {
            beast::flat_buffer buffer;
            auto [error, size] = co_await ws_.async_read(buffer, kAwait);
            if (!error) {
                deliver({ws_.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary,
                         beast::buffers_to_string(buffer.data()),
                         {}});
                continue;
            }
            // Only a closing handshake gives a close frame, followed by end. Any other error, such
            // as a reset or a socket closed here, gives end alone.
            if (error == websocket::error::closed) {
                const auto& reason = ws_.reason();
                std::optional<std::uint16_t> code;
                // A close frame may carry no code; close_code is then left empty instead of
                // holding a made-up number.
                if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
                deliver({WsFrame::Kind::close, std::string(reason.reason.c_str(), reason.reason.size()), code});
            }
            deliver({WsFrame::Kind::end, {}, {}});
            co_return;
        }
    }

private:
    bool write(bool text, std::string data) {
        return state_->run_blocking(
            [self = this->shared_from_this(), text, data = std::move(data)]() -> awaitable<bool> {
                // The text or binary mode belongs to the stream and applies to the next message,
                // so it is set on the I/O thread right before the write that uses it. The data
                // lives in the closure until that write completes.
                self->ws_.text(text);
                auto [error, size] = co_await self->ws_.async_write(asio::buffer(data), kAwait);
                co_return !error;
            });
    }

    void deliver(WsFrame frame) {
        // Recording and queue change in one update, so a frame the handler has received is already
        // visible in requests().
        state_->update([&] {
            state_->requests[index_].ws_messages.push_back(frame);
            inbox_.push_back(std::move(frame));
        });
    }

    std::shared_ptr<TestServer::State> state_;
    websocket::stream<Stream> ws_;
    RecordedRequest request_;
    // Position of this session's entry in State::requests. request_ is a separate copy and does
    // not receive the messages.
    std::size_t index_;
    std::deque<WsFrame> inbox_;  // guarded by state_->mutex
};

// One request in two forms: record keeps the bytes as they came, upgrade is what Beast needs to
// recognise and accept a WebSocket handshake.
struct IncomingRequest {
    RecordedRequest record;
    http::request<http::string_body> upgrade;  // the same request for a WebSocket accept
    bool keep_alive = true;
};

// The head is parsed by hand so the recording keeps the bytes as sent: a value
// is what follows the colon and one space, trailing blanks included.
bool parse_head(std::string_view head, RecordedRequest& record) {
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    // Searching from the end keeps any space inside the target. In "GET /v1/listen?x=1 HTTP/1.1"
    // the spaces are at 3 and 18, so the target is the 14 characters from position 4.
    const auto last_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || last_space == first_space) return false;
    record.method = std::string(request_line.substr(0, first_space));
    record.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        const auto end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        record.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// pending carries surplus bytes from one call to the next, so the same string must be passed for
// the whole connection. False means the connection is of no further use.
template <class Stream>
awaitable<bool> read_request(Stream& stream, std::string& pending, IncomingRequest& out) {
    // The read may bring in more than the head; head_size counts only up to and including the
    // empty line, and the rest stays in pending as the start of the body.
    auto [error, head_size] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(pending), "\r\n\r\n", kAwait);
    if (error) co_return false;
    const std::string head = pending.substr(0, head_size);
    pending.erase(0, head_size);
    if (!parse_head(head, out.record)) co_return false;
    std::size_t length = 0;
    if (auto declared = out.record.header("Content-Length")) length = std::stoul(std::string(*declared));
    // Only the missing part is read. With a Content-Length of 50 and 20 bytes already pending,
    // exactly 30 more are awaited; asking for 50 would hang until the client sent something else.
    if (pending.size() < length) {
        auto [body_error, read] = co_await asio::async_read(stream, asio::dynamic_buffer(pending),
                                                            asio::transfer_exactly(length - pending.size()), kAwait);
        if (body_error) co_return false;
    }
    out.record.body = pending.substr(0, length);
    pending.erase(0, length);
    if (auto connection = out.record.header("Connection")) out.keep_alive = !equals_ignoring_case(*connection, "close");
    out.upgrade.method_string(out.record.method);
    out.upgrade.target(out.record.target);
    // Set to HTTP/1.1 whatever the request line said, since parse_head does not keep the version
    // and Beast's upgrade check needs at least 1.1.
    out.upgrade.version(11);
    // insert, unlike set, keeps repeated headers side by side.
    for (const auto& header : out.record.headers) out.upgrade.insert(header.name, header.value);
    co_return true;
}

template <class Stream>
std::string server_name(Stream& stream) {
    // Decided at compile time because a plain stream has no native_handle() to ask. OpenSSL
    // returns null when the client sent no name, which becomes an empty string.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        return name ? name : "";
    } else {
        return "";
    }
}

}  // namespace

awaitable<void> TestServer::State::accept_loop() {
    while (true) {
        auto [error, socket] = co_await acceptor->async_accept(kAwait);
        // Closing the acceptor in stop() fails the pending accept, and this is how the loop ends.
        if (error) co_return;
        update([&] { ++connections; });
        if (options.silent) {
            // Wrapped as a plain stream even when TLS is on, so no handshake is ever started.
            auto idle = std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)));
            track(idle);
            idle->park.emplace(io, asio::steady_timer::time_point::max());
            // The callback does nothing but own the connection: the timer never expires, so the
            // socket stays open until close_now() cancels it and the callback is released.
            idle->park->async_wait([idle](auto) {});
            continue;
        }
        if (tls) {
            asio::co_spawn(io, serve(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls)),
                           asio::detached);
        } else {
            asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }
}

template <class Stream>
awaitable<void> TestServer::State::serve(Stream stream) {
    auto self = shared_from_this();
    auto connection = std::make_shared<Connection<Stream>>(std::move(stream));
    const auto id = track(connection);
    auto& s = connection->stream;
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
        auto [error] = co_await s.async_handshake(asio::ssl::stream_base::server, kAwait);
        if (error) co_return;
    }
    // Lives outside the loop so that bytes of a following request, sent early on the same
    // connection, are not lost.
    std::string pending;
    while (true) {
        IncomingRequest incoming;
        if (!co_await read_request(s, pending, incoming)) co_return;
        auto& request = incoming.upgrade;
        RecordedRequest record = std::move(incoming.record);
        record.sni = server_name(s);
        const std::string path = record.path();

        if (websocket::is_upgrade(request)) {
            if (auto handler = ws_route(path)) {
                record.websocket = true;
                // Called through this because the local variable record hides the method. The
                // request is recorded before the handshake is accepted, so it stays in the list
                // even if accepting fails.
                const std::size_t index = this->record(record);
                auto session = std::make_shared<Session<Stream>>(self, std::move(s), std::move(record), index);
                // The stream now belongs to the session, so the live list must point there for
                // stop() to close the right socket.
                live.erase(id);
                track(session);
                if (!co_await session->accept(request)) co_return;
                // The handler starts only after the handshake has succeeded, so its first send
                // cannot come before the upgrade answer. The thread's copy of the session pointer
                // keeps the session valid after read_loop has ended.
                update([&] {
                    handler_threads.emplace_back([session, handler = std::move(*handler)] { handler(*session); });
                });
                co_await session->read_loop();
                co_return;
            }
        }

        this->record(record);
        // Stands when no route matches. An upgrade without a WebSocket route also gets here and is
        // answered as an ordinary request.
        Response response = Response{.status = 404};
        if (auto handler = http_route(record.method, path)) {
            // Keeps an exception from a handler inside this request: its text becomes the body of
            // a 500, where the test can read it.
            try {
                response = (*handler)(record);
            } catch (const std::exception& error) {
                response = Response{};
                response.status = 500;
                response.body = error.what();
            }
        }
        if (response.fault == Fault::never_answer) {
            // Holds the socket open without reading or writing until stop() cancels the timer
            // through close_now().
            connection->park.emplace(io, asio::steady_timer::time_point::max());
            co_await connection->park->async_wait(kAwait);
            co_return;
        }
        if (response.fault == Fault::reset) {
            reset_connection(s);
            co_return;
        }
        std::string bytes = serialize(response);
        if (!response.raw) {
            bytes += response.fault == Fault::close_mid_body ? response.body.substr(0, response.body.size() / 2)
                                                             : response.body;
        }
        auto [write_error, written] = co_await asio::async_write(s, asio::buffer(bytes), kAwait);
        // Only a complete answer on a kept-alive connection goes round the loop again. Otherwise
        // the sending side is shut down, so the client reads what was written and then meets the
        // end of the stream.
        if (write_error || response.raw || response.fault == Fault::close_mid_body || !incoming.keep_alive) {
            boost::system::error_code ignored;
            raw_socket(s).shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

void TestServer::State::stop() {
    // Set before the sockets close, so handlers blocked in receive() or run_blocking() wake at
    // once and fail instead of waiting for the I/O thread.
    update([&] { stopping = true; });
    // Closing every socket and timer lets each coroutine finish, and the I/O
    // thread ends when nothing is left to do.
    asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        for (auto& [id, weak] : live)
            if (auto connection = weak.lock()) connection->close_now();
        live.clear();
    });
    // A Beast operation suspended behind another one on the same WebSocket
    // (a write queued behind a close, a read that met data after its own
    // close) holds the context's work with no socket left to wake it: such a
    // context never runs out, and is stopped rather than waited for.
    bool ran_out = false;
    {
        std::unique_lock lock(mutex);
        ran_out = changed.wait_for(lock, std::chrono::seconds(10), [&] { return io_ran_out; });
    }
    if (!ran_out) io.stop();
    // Joined before the handler threads are collected: serve() adds to that list on the I/O
    // thread, so afterwards it can no longer grow.
    if (io_thread.joinable()) io_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex);
        // Taken out under the lock and joined outside it, because a handler that is finishing may
        // still need the mutex.
        threads.swap(handler_threads);
    }
    for (auto& thread : threads) thread.join();
    if (ran_out) return;
    // The suspended operation is saved inside its stream, and its coroutine
    // holds the session that owns that stream: only the context's shutdown
    // lets go of both. The handlers are done with the context by now.
    acceptor.reset();
    io_storage.reset();
}

TestServer::TestServer(ServerOptions options) : state_(std::make_shared<State>(std::move(options))) {
    auto& s = *state_;
    if (s.options.tls) {
        s.certificate = make_server_certificate(s.options.certificate_names);
        s.tls.emplace(asio::ssl::context::tls_server);
        s.tls->use_certificate_chain(asio::buffer(s.certificate.cert_pem));
        s.tls->use_private_key(asio::buffer(s.certificate.key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, so servers can run side by side; the chosen one
    // is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor->open(endpoint.protocol());
    s.acceptor->bind(endpoint);
    s.acceptor->listen();
    s.port = s.acceptor->local_endpoint().port();
    // Spawned before the thread starts, since run() returns at once on a context without work.
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    // The thread owns a reference to State, so the context it runs cannot go away beneath it.
    s.io_thread = std::thread([state = state_] {
        state->io.run();
        state->update([&] { state->io_ran_out = true; });
    });
}

TestServer::~TestServer() { state_->stop(); }

std::uint16_t TestServer::port() const { return state_->port; }

std::string TestServer::base_url() const {
    return std::string(state_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string TestServer::ws_url() const {
    return std::string(state_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

const std::string& TestServer::ca_pem() const { return state_->certificate.ca_pem; }

void TestServer::trust_in_client() const {
    if (!net::trust_certificate_authority_for_tests(ca_pem()).ok())
        throw std::runtime_error("test server has no authority to trust");
}

// Can be called while the server is running, as the route list is changed under the mutex. Order
// matters: register a narrow prefix before a wider one that also covers it.
void TestServer::on(std::string method, std::string path_prefix, HttpHandler handler) {
    state_->update([&] {
        state_->http_routes.push_back({std::move(method), std::move(path_prefix), std::move(handler)});
    });
}

void TestServer::respond(std::string method, std::string path_prefix, Response response) {
    // The stored response is copied for each request, so one call answers any number of them.
    on(std::move(method), std::move(path_prefix),
       [response = std::move(response)](const RecordedRequest&) { return response; });
}

void TestServer::on_websocket(std::string path_prefix, WsHandler handler) {
    state_->update([&] { state_->ws_routes.push_back({std::move(path_prefix), std::move(handler)}); });
}

// Returns a copy, so WebSocket messages that arrive later show up only in a new call.
std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t TestServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

bool TestServer::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(state_->mutex);
            // Noted before the condition is checked. If an update lands between that check and the
            // wait, the version already differs from seen and the wait returns at once, so the
            // change is not missed.
            seen = state_->version;
        }
        if (condition()) return true;
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_until(lock, deadline, [&] { return state_->version != seen; })) return condition();
    }
}

bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return requests().size() >= count; }, timeout);
}

}  // namespace orvane::testkit
