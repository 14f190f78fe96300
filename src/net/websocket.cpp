#include "net/websocket.hpp"

#include <array>
#include <deque>
#include <functional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/detail/transport.hpp"

namespace orvane::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr const char* kSendingAfterClosing = "sending after closing is not allowed";
constexpr const char* kResetWithoutClose = "connection reset without closing handshake";
constexpr const char* kSendTimedOut = "send timed out";
constexpr const char* kCloseTimedOut = "close handshake timed out";
constexpr std::size_t kQueuedControlFrames = 64;

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    if (bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string lowercase_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}
}  // namespace

namespace detail {

// The last step of every closing handshake, after the close frames (or after
// we failed the connection for a protocol violation): Beast's own teardown
// waits for the peer to end the connection, which a hostile peer never does,
// or feeds it an endless message meanwhile. These overloads, found by
// argument-dependent lookup through WsRatePolicy, give the peer the close
// timeout and then end the connection themselves. The teardown's own outcome
// is never the result: the WebSocket's (closed, or the violation) stands.
// The teardown's own clock: the stream's expiry does not reach a read that
// is already pending when it is set, so a timer of its own closes the socket
// at the limit, whatever the peer keeps sending; and what is read meanwhile
// is bounded, so a flood is not read for the whole limit either.
class TeardownClock {
public:
    template <class Executor>
    TeardownClock(const Executor& executor, std::chrono::milliseconds limit, asio::ip::tcp::socket& socket)
        : timer_(std::make_shared<asio::steady_timer>(executor, limit)), done_(std::make_shared<bool>(false)) {
        // Runs on the stream's strand like the teardown; a closed socket
        // ends the teardown's pending read.
        timer_->async_wait([done = done_, &socket](boost::system::error_code error) {
            if (error || *done) return;
            boost::system::error_code ignored;
            socket.close(ignored);
        });
    }
    // Once the teardown is over: the socket may be gone by the time the
    // timer's handler runs.
    void stop() {
        *done_ = true;
        timer_->cancel();
    }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<bool> done_;
};

// At most this much of whatever the peer sends after the close is read and dropped.
constexpr std::size_t kTeardownReadLimit = 4 * 1024 * 1024;

class PlainTeardown : asio::coroutine {
public:
    explicit PlainTeardown(WsTcpStream& stream)
        : stream_(stream), scratch_(std::make_unique<std::array<char, 4096>>()) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code error = {}, std::size_t read = 0) {
        BOOST_ASIO_CORO_REENTER(*this) {
            {
                boost::system::error_code ignored;
                stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            }
            stream_.expires_after(stream_.rate_policy().teardown_limit);
            clock_.emplace(stream_.get_executor(), stream_.rate_policy().teardown_limit, stream_.socket());
            while (!error && discarded_ < kTeardownReadLimit) {
                BOOST_ASIO_CORO_YIELD stream_.async_read_some(asio::buffer(*scratch_), std::move(self));
                discarded_ += read;
            }
            clock_->stop();
            self.complete({});
        }
    }

private:
    WsTcpStream& stream_;
    std::unique_ptr<std::array<char, 4096>> scratch_;
    std::optional<TeardownClock> clock_;
    std::size_t discarded_ = 0;
};

template <class Handler>
void async_teardown(beast::role_type, WsTcpStream& stream, Handler&& handler) {
    asio::async_compose<Handler, void(boost::system::error_code)>(PlainTeardown(stream), handler, stream);
}

template <class Handler>
void async_teardown(beast::role_type role, WsTlsStream& stream, Handler&& handler) {
    asio::async_compose<Handler, void(boost::system::error_code)>(
        [&stream, role, started = false, clock = std::optional<TeardownClock>()](
            auto& self, boost::system::error_code = {}) mutable {
            if (!started) {
                started = true;
                auto& tcp = stream.next_layer();
                tcp.expires_after(tcp.rate_policy().teardown_limit);
                clock.emplace(tcp.get_executor(), tcp.rate_policy().teardown_limit, tcp.socket());
                boost::beast::async_teardown(role, stream, std::move(self));
                return;
            }
            if (clock) clock->stop();
            self.complete({});
        },
        handler, stream);
}

using Strand = asio::strand<asio::any_io_executor>;

// Everything below runs on the strand; the public WebSocket hops onto it.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    WsConnection(Strand strand, WsLimits limits) : strand_(std::move(strand)), limits_(limits) {}
    virtual ~WsConnection() = default;

    const Strand& strand() const { return strand_; }

    virtual asio::awaitable<Status> open(const WsHandshakeRequest& request, Clock::time_point deadline) = 0;

    asio::awaitable<Status> send(bool text, std::string data) {
        co_await lock_writes();
        Status status = success();
        if (closing_) {
            status = fail(kSendingAfterClosing);
        } else {
            // A send may take long on a slow link; it is given up only when
            // nothing at all went out for the whole send timeout.
            auto watchdog = give_up_after(limits_.send_timeout, kSendTimedOut, [this] { return bytes_written(); });
            const auto error = co_await write_message(text, data);
            watchdog->finish();
            if (watchdog->fired) {
                status = fail(kSendTimedOut);
            } else if (error) {
                // Sends are never cancelled from outside: an aborted write is
                // one the stream gave up because a close frame came in meanwhile.
                const bool closed = error == websocket::error::closed || error == asio::error::operation_aborted;
                status = closed ? fail(kSendingAfterClosing) : failure_of(error);
            }
        }
        unlock_writes();
        co_return status;
    }

    asio::awaitable<Status> close(std::uint16_t code, std::string reason) {
        co_await lock_writes();
        Status status = success();
        if (closing_) {
            status = fail(kSendingAfterClosing);
        } else {
            closing_ = true;
            auto watchdog = give_up_after(limits_.close_timeout, kCloseTimedOut);
            const auto error = co_await write_close(code, reason);
            watchdog->finish();
            if (watchdog->fired) status = fail(kCloseTimedOut);
            else if (error && error != websocket::error::closed) status = failure_of(error);
        }
        unlock_writes();
        co_return status;
    }

    asio::awaitable<Result<WsMessage>> read() {
        if (inbox_.empty() && !ended_) co_await read_into_inbox();
        if (inbox_.empty()) co_return WsMessage{WsEnd{}};
        auto next = std::move(inbox_.front());
        inbox_.pop_front();
        co_return next;
    }

    void drop() {
        dropped_ = closing_ = true;
        close_socket();
    }

protected:
    virtual asio::awaitable<boost::system::error_code> write_message(bool text, const std::string& data) = 0;
    virtual asio::awaitable<boost::system::error_code> write_close(std::uint16_t code, const std::string& reason) = 0;
    virtual asio::awaitable<boost::system::error_code> read_message(beast::flat_buffer& buffer, bool& is_text) = 0;
    virtual WsClose peer_close_frame() = 0;
    virtual void close_socket() = 0;
    // What the connection has written to the network so far.
    virtual std::uint64_t bytes_written() = 0;

    const WsLimits& limits() const { return limits_; }

    void on_control_frame(websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) {
            close_received_ = true;
            return;
        }
        // Pings are answered by the stream itself; the queue only tells of
        // them, so a peer's flood of them beyond a few unread ones is dropped
        // rather than kept in memory.
        if (inbox_.size() >= kQueuedControlFrames) return;
        if (kind == websocket::frame_type::ping) inbox_.emplace_back(WsMessage{WsPing{std::string(payload)}});
        else if (kind == websocket::frame_type::pong) inbox_.emplace_back(WsMessage{WsPong{std::string(payload)}});
    }

private:
    asio::awaitable<void> read_into_inbox() {
        beast::flat_buffer buffer;
        bool is_text = false;
        const auto error = co_await read_message(buffer, is_text);
        if (!error) {
            std::string data = beast::buffers_to_string(buffer.data());
            if (is_text) inbox_.emplace_back(WsMessage{WsText{std::move(data)}});
            else inbox_.emplace_back(WsMessage{WsBinary{std::move(data)}});
            co_return;
        }
        ended_ = true;
        if (error == websocket::error::closed || close_received_) {
            // Many peers drop the connection right after their close frame,
            // without waiting for our answer: whatever the transport then
            // reports, the stream ended as the close it is.
            closing_ = true;
            inbox_.emplace_back(WsMessage{peer_close_frame()});
        } else if (!dropped_) {
            closing_ = true;
            inbox_.emplace_back(fail(describe_read_error(error)));
        }
    }

    std::string describe_read_error(const boost::system::error_code& error) const {
        if (given_up_) return *given_up_;
        if (error == websocket::error::message_too_big)
            return "message is larger than the " + size_text(limits_.max_message_bytes) + " limit";
        if (error == websocket::condition::protocol_violation)
            return "protocol violation: " + lowercase_first(error.message());
        return is_reset(error) ? kResetWithoutClose : describe(error);
    }

    // Ends the connection when the operation it guards has not finished
    // within its limit, or (with `progress`) has not moved for a whole limit;
    // the operation calls finish() when it is done.
    struct Watchdog {
        Watchdog(const Strand& strand, std::chrono::milliseconds limit) : timer(strand), limit(limit) {}
        void finish() {
            done = true;
            timer.cancel();
        }
        asio::steady_timer timer;
        std::chrono::milliseconds limit;
        std::function<std::uint64_t()> progress;
        std::uint64_t progress_seen = 0;
        const char* cause = "";
        bool done = false;
        bool fired = false;
    };

    std::shared_ptr<Watchdog> give_up_after(std::chrono::milliseconds limit, const char* cause,
                                            std::function<std::uint64_t()> progress = {}) {
        auto watchdog = std::make_shared<Watchdog>(strand_, limit);
        watchdog->cause = cause;
        watchdog->progress = std::move(progress);
        if (watchdog->progress) watchdog->progress_seen = watchdog->progress();
        arm(watchdog);
        return watchdog;
    }

    void arm(const std::shared_ptr<Watchdog>& watchdog) {
        watchdog->timer.expires_after(watchdog->limit);
        watchdog->timer.async_wait([watchdog, weak = weak_from_this()](boost::system::error_code error) {
            if (error || watchdog->done) return;
            auto self = weak.lock();
            if (!self) return;
            if (watchdog->progress) {
                const std::uint64_t now = watchdog->progress();
                if (now != watchdog->progress_seen) {
                    watchdog->progress_seen = now;
                    self->arm(watchdog);
                    return;
                }
            }
            watchdog->fired = true;
            if (!self->given_up_) self->given_up_ = watchdog->cause;
            self->closing_ = true;
            self->close_socket();
        });
    }

    static bool is_reset(const boost::system::error_code& error) {
        return error == asio::error::eof || error == asio::error::connection_reset ||
               error == asio::ssl::error::stream_truncated || error == beast::error::timeout ||
               error == asio::error::broken_pipe;
    }

    // Sends are queued first come, first served; the waiter's timer is
    // cancelled when its turn comes.
    asio::awaitable<void> lock_writes() {
        if (!writing_) {
            writing_ = true;
            co_return;
        }
        auto turn = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
        write_waiters_.push_back(turn);
        co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
    }

    void unlock_writes() {
        if (write_waiters_.empty()) {
            writing_ = false;
            return;
        }
        auto next = std::move(write_waiters_.front());
        write_waiters_.pop_front();
        next->cancel();
    }

    Strand strand_;
    WsLimits limits_;
    std::deque<Result<WsMessage>> inbox_;
    bool writing_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> write_waiters_;
    bool closing_ = false;  // close sent or received, or dropped: no more sends
    bool dropped_ = false;
    bool ended_ = false;  // nothing more will be read
    bool close_received_ = false;
    std::optional<std::string> given_up_;  // why a deadline ended the connection
};

template <class Stream>
class WsStreamConnection final : public WsConnection {
public:
    template <class... Args>
    WsStreamConnection(std::shared_ptr<asio::ssl::context> tls, Strand strand, WsLimits limits, Args&&... args)
        : WsConnection(strand, limits), tls_(std::move(tls)), ws_(strand, std::forward<Args>(args)...) {
        beast::get_lowest_layer(ws_).rate_policy().teardown_limit = limits.close_timeout;
    }

    asio::awaitable<Status> open(const WsHandshakeRequest& request, Clock::time_point deadline) override {
        const Url& url = request.url();
        auto& tcp = beast::get_lowest_layer(ws_);
        const std::string host = url.host_address();
        ORVANE_CO_TRY_STATUS(co_await open_tcp(tcp, host, url.port_or_default(), deadline));
        if constexpr (std::is_same_v<Stream, WsTlsStream>) {
            ORVANE_CO_TRY_STATUS(co_await handshake_tls(ws_.next_layer(), host));
        }
        ws_.set_option(websocket::stream_base::decorator([headers = request.headers()](websocket::request_type& req) {
            req.erase(beast::http::field::user_agent);
            for (const auto& header : headers) req.insert(header.name, header.value);
        }));
        websocket::response_type response;
        auto [error] = co_await ws_.async_handshake(response, url.host_and_port(), url.target(),
                                                    asio::as_tuple(asio::use_awaitable));
        if (error == websocket::error::upgrade_declined)
            co_return fail("HTTP error: " + std::to_string(response.result_int()) + " " +
                           std::string(response.reason()));
        if (error) co_return failure_of(error);
        tcp.expires_never();
        ws_.auto_fragment(false);
        ws_.read_message_max(limits().max_message_bytes);
        ws_.control_callback(
            [this](websocket::frame_type kind, beast::string_view payload) { on_control_frame(kind, payload); });
        co_return success();
    }

private:
    asio::awaitable<boost::system::error_code> write_message(bool text, const std::string& data) override {
        ws_.text(text);
        auto [error, written] = co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        co_return error;
    }

    asio::awaitable<boost::system::error_code> write_close(std::uint16_t code, const std::string& reason) override {
        auto [error] =
            co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                     asio::as_tuple(asio::use_awaitable));
        co_return error;
    }

    asio::awaitable<boost::system::error_code> read_message(beast::flat_buffer& buffer, bool& is_text) override {
        auto [error, read] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        is_text = ws_.got_text();
        co_return error;
    }

    WsClose peer_close_frame() override {
        const auto& frame = ws_.reason();
        WsClose close;
        if (frame.code != websocket::close_code::none) close.code = static_cast<std::uint16_t>(frame.code);
        close.reason = std::string(frame.reason.c_str(), frame.reason.size());
        return close;
    }

    std::uint64_t bytes_written() override { return beast::get_lowest_layer(ws_).rate_policy().bytes_written(); }

    void close_socket() override {
        auto& tcp = beast::get_lowest_layer(ws_);
        boost::system::error_code ignored;
        tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        tcp.close();
    }

    std::shared_ptr<asio::ssl::context> tls_;
    websocket::stream<Stream> ws_;
};

}  // namespace detail

namespace {

// Runs body() on the connection's strand. The detour through optional is
// because co_spawn needs a default-constructible result.
template <class R, class Body>
asio::awaitable<R> on_strand(std::shared_ptr<detail::WsConnection> connection, Body body) {
    // Named locals, not temporaries: GCC 12 may destroy temporaries of a
    // co_await expression twice.
    auto task = [body = std::move(body)]() mutable -> asio::awaitable<std::optional<R>> { co_return co_await body(); };
    auto spawned = asio::co_spawn(connection->strand(), std::move(task), asio::use_awaitable);
    std::optional<R> result = co_await std::move(spawned);
    co_return std::move(*result);
}

}  // namespace

Result<WsHandshakeRequest> WsHandshakeRequest::from_url(std::string_view url_text) {
    auto url = Url::parse(url_text);
    if (!url) return fail("invalid URL: " + url.error());
    const std::string scheme = url->scheme();
    if (scheme != "ws" && scheme != "wss") return fail("unsupported URL scheme \"" + scheme + "\"");
    return WsHandshakeRequest(std::move(*url));
}

Status WsHandshakeRequest::add_header(std::string name, std::string value) {
    ORVANE_TRY_STATUS(validate_header(name, value));
    headers_.push_back({std::move(name), std::move(value)});
    return success();
}

bool is_timeout(const Failure& failure) { return failure.kind == FailureKind::timed_out; }

WebSocket::WebSocket(std::shared_ptr<detail::WsConnection> connection) : connection_(std::move(connection)) {}

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
    if (this != &other) {
        drop();
        connection_ = std::move(other.connection_);
    }
    return *this;
}

WebSocket::~WebSocket() { drop(); }

asio::awaitable<Status> WebSocket::send_text(std::string text) {
    return on_strand<Status>(
        connection_, [c = connection_, text = std::move(text)]() mutable { return c->send(true, std::move(text)); });
}

asio::awaitable<Status> WebSocket::send_binary(std::string bytes) {
    return on_strand<Status>(connection_, [c = connection_, bytes = std::move(bytes)]() mutable {
        return c->send(false, std::move(bytes));
    });
}

asio::awaitable<Status> WebSocket::close(std::uint16_t code, std::string reason) {
    return on_strand<Status>(connection_, [c = connection_, code, reason = std::move(reason)]() mutable {
        return c->close(code, std::move(reason));
    });
}

asio::awaitable<Result<WsMessage>> WebSocket::read() {
    return on_strand<Result<WsMessage>>(connection_, [c = connection_] { return c->read(); });
}

void WebSocket::drop() {
    if (!connection_) return;
    asio::post(connection_->strand(), [c = connection_] { c->drop(); });
}

asio::awaitable<Result<WebSocket>> connect(WsHandshakeRequest request, std::chrono::steady_clock::duration timeout,
                                           WsLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    detail::Strand strand = asio::make_strand(executor);
    const auto deadline = detail::Clock::now() + timeout;
    std::shared_ptr<detail::WsConnection> connection;
    if (request.url().is_secure()) {
        auto tls = detail::client_tls_context();
        connection = std::make_shared<detail::WsStreamConnection<detail::WsTlsStream>>(tls, strand, limits, *tls);
    } else {
        connection = std::make_shared<detail::WsStreamConnection<detail::WsTcpStream>>(nullptr, strand, limits);
    }
    auto open = [connection, request = std::move(request), deadline] { return connection->open(request, deadline); };
    auto opening = on_strand<Status>(connection, std::move(open));
    const Status opened = co_await std::move(opening);
    if (!opened) co_return opened.failure();
    co_return WebSocket(std::move(connection));
}

asio::awaitable<Result<WebSocket>> connect(std::string_view url, Headers extra_headers,
                                           std::chrono::steady_clock::duration timeout, WsLimits limits) {
    auto request = WsHandshakeRequest::from_url(url);
    if (!request) co_return request.failure();
    for (auto& header : extra_headers)
        ORVANE_CO_TRY_STATUS(request->add_header(std::move(header.name), std::move(header.value)));
    co_return co_await connect(std::move(*request), timeout, limits);
}

}  // namespace orvane::net
