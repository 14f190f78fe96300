#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/detail/growing_body.hpp"
#include "net/detail/transport.hpp"
#include "net/url.hpp"

namespace orvane::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace detail {

// The request as it goes on the wire. Written by hand because Beast's header
// container trims values, and a value is sent exactly as the caller gave it.
struct OutgoingRequest {
    std::string bytes;
    bool is_head = false;
};

// Every step of one connection runs on its strand: the stream's time limit
// is a timer beside its reads, and on the runtime's several threads the two
// must not run at once, or a time-out reads as a cancellation.
using Strand = asio::strand<asio::any_io_executor>;

template <class T, class Work>
asio::awaitable<Result<T>> on_strand(const Strand& strand, Work work) {
    // co_spawn hands back a default-constructed value first, which a Result has not.
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<std::optional<Result<T>>> {
        co_return co_await work();
    };
    auto outcome = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    co_return std::move(*outcome);
}

// The bounds of one exchange and the words for the one that ran out.
struct ExchangeBounds {
    std::chrono::milliseconds idle;
    std::chrono::milliseconds total;
    Clock::time_point until;  // the total bound's end
    std::string peer;
};

// Where an exchange stood when a bound ran out, for the text that tells it.
enum class Stage { answer, upload, body };

// What a read or a write waits for on the socket.
enum class Wanted : short { bytes = POLLIN, room = POLLOUT };

// Whether the socket has what a step waits for right now: bytes (or the
// peer's end, or an error) for a read, room for a write.
inline bool socket_has(int descriptor, Wanted wanted) {
    pollfd entry{descriptor, static_cast<short>(wanted), 0};
    return ::poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

// The bound of the step in flight, shared with its timer's handler. A handler
// whose step has ended (its tick is past) leaves the connection alone.
struct StepGuard {
    std::atomic<std::uint64_t> tick{0};
    bool ran_out = false;  // the bound cancelled the step
};

class HttpConnection {
public:
    HttpConnection(Strand strand, ExchangeBounds bounds) : strand(std::move(strand)), bounds(std::move(bounds)) {}
    virtual ~HttpConnection() = default;
    virtual asio::awaitable<Status> connect(const Url& url) = 0;
    virtual asio::awaitable<Status> exchange_head(OutgoingRequest& request) = 0;
    virtual asio::awaitable<Result<std::string>> read_body() = 0;
    virtual asio::awaitable<Result<std::optional<std::string>>> read_body_chunk(
        std::optional<std::chrono::milliseconds> idle, std::optional<Clock::time_point> until) = 0;
    virtual std::optional<std::uint64_t> content_length() const = 0;
    virtual void limit_body(std::uint64_t bytes) = 0;

    Strand strand;
    ExchangeBounds bounds;
    std::uint16_t status = 0;
    std::string reason;
    Headers headers;
};

// The most an answer's head may take: far beyond any service's, small
// enough that a peer sending header lines without end ends the call.
constexpr std::uint32_t answer_head_limit = 1024 * 1024;

template <class Stream>
class StreamConnection final : public HttpConnection {
public:
    template <class... Args>
    StreamConnection(Strand strand, ExchangeBounds bounds, std::shared_ptr<asio::ssl::context> tls, Args&&... args)
        : HttpConnection(strand, std::move(bounds)),
          tls_(std::move(tls)),
          stream_(strand, std::forward<Args>(args)...),
          bound_timer_(strand) {
        parser_.header_limit(answer_head_limit);
    }
    ~StreamConnection() override { ++guard_->tick; }

    void limit_body(std::uint64_t bytes) override {
        body_limit_ = bytes;
        parser_.body_limit(bytes);
    }

    asio::awaitable<Status> connect(const Url& url) override {
        auto& tcp = beast::get_lowest_layer(stream_);
        const std::string host = url.host_address();
        const auto expiry = arm(Stage::answer);
        auto opened = co_await open_tcp(tcp, host, url.port_or_default(), expiry);
        if (!opened.ok()) co_return checked(opened.failure());
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            auto shaken = co_await handshake_tls(stream_, host, bounds.peer);
            if (!shaken.ok()) co_return checked(shaken.failure());
        }
        // From here on the steps' own timer keeps the bounds (see bounded()).
        tcp.expires_never();
        co_return success();
    }

    asio::awaitable<Status> exchange_head(OutgoingRequest& request) override {
        if (request.is_head) parser_.skip(true);
        ORVANE_CO_TRY_STATUS(co_await write_all(request.bytes));
        arm(Stage::answer);
        while (!parser_.is_header_done()) {
            auto [error, read] = co_await read_some();
            // Told at its first bytes: no HTTP answer begins as a TLS record.
            if (answered_with_tls()) {
                close();
                co_return fail(tls_answer_to_plain_text(bounds.peer));
            }
            if (!error) continue;
            if (error == http::error::end_of_stream || error == asio::error::eof) {
                close();
                co_return fail("connection closed before an answer arrived");
            }
            co_return describe_failure(error);
        }
        const auto& head = parser_.get();
        status = static_cast<std::uint16_t>(head.result_int());
        reason = std::string(head.reason());
        for (const auto& field : head)
            headers.push_back({std::string(field.name_string()), std::string(field.value())});
        co_return success();
    }

    asio::awaitable<Result<std::string>> read_body() override {
        while (!parser_.is_done()) {
            arm(Stage::body);
            auto [error, read] = co_await read_some();
            if (error) co_return describe_failure(error);
        }
        std::string body = std::move(parser_.get().body());
        close();
        co_return body;
    }

    // The string body only ever appends at its current end, so emptying it
    // between reads hands out each piece once.
    asio::awaitable<Result<std::optional<std::string>>> read_body_chunk(
        std::optional<std::chrono::milliseconds> idle, std::optional<Clock::time_point> until) override {
        std::string& body = parser_.get().body();
        // A read gives what one segment brought, often a few hundred bytes;
        // pieces of a useful size keep the caller's per-piece work small,
        // and a slow link still hands out what it brought now and then.
        constexpr std::size_t piece_size = 64 * 1024;
        constexpr auto slow_link_piece_time = std::chrono::milliseconds(200);
        const auto started = Clock::now();
        while (body.size() < piece_size && !parser_.is_done()) {
            if (!body.empty() && Clock::now() - started >= slow_link_piece_time) break;
            if (idle || until) {
                // The caller's own bounds, worded as it words them.
                auto expiry = until.value_or(Clock::time_point::max());
                if (idle) expiry = std::min(expiry, Clock::now() + *idle);
                set_expiry(expiry);
                bounds.peer.clear();
            } else {
                arm(Stage::body);
            }
            auto [error, read] = co_await read_some();
            if (error) co_return describe_failure(error);
        }
        if (!body.empty()) {
            std::string piece = std::move(body);
            body.clear();
            co_return std::optional<std::string>{std::move(piece)};
        }
        close();
        co_return std::optional<std::string>{};
    }

    std::optional<std::uint64_t> content_length() const override {
        auto length = parser_.content_length();
        if (!length) return std::nullopt;
        return *length;
    }

private:
    // The next step may last until the idle bound or the total bound,
    // whichever ends first; the expiry holds for every read and write the
    // step starts.
    Clock::time_point arm(Stage stage) {
        stage_ = stage;
        const auto idle_end = Clock::now() + bounds.idle;
        by_total_ = bounds.until <= idle_end;
        set_expiry(by_total_ ? bounds.until : idle_end);
        return expiry_;
    }

    void set_expiry(Clock::time_point expiry) {
        expiry_ = expiry;
        if (expiry > Clock::now()) overdue_since_.reset();
    }

    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some() {
        return bounded(Wanted::bytes, [this] {
            return http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
        });
    }

    // One read or write within the expiry. Its timer, not the stream's, keeps
    // the bound, so that a bound that runs out while the socket already holds
    // what the step waits for (after the process was stopped, the timer and
    // the bytes are ready at once) lets the step take it: it looks again a
    // moment later rather than cancelling, for at most `overdue_grace` past
    // the bound, so that a peer that trickles fast cannot stretch it. A step
    // the bound cancelled fails as a time-out; one that completed all the
    // same keeps what it brought.
    template <class Step>
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> bounded(Wanted wanted, Step step) {
        const std::uint64_t tick = ++guard_->tick;
        guard_->ran_out = false;
        bound_timer_.expires_at(expiry_);
        watch(guard_, tick, wanted);
        auto [error, transferred] = co_await step();
        ++guard_->tick;
        bound_timer_.cancel();
        if (guard_->ran_out && error) error = beast::error::timeout;
        co_return std::tuple{error, transferred};
    }

    void watch(std::shared_ptr<StepGuard> guard, std::uint64_t tick, Wanted wanted) {
        bound_timer_.async_wait([this, guard, tick, wanted](boost::system::error_code error) {
            if (error || guard->tick != tick) return;
            auto& socket = beast::get_lowest_layer(stream_).socket();
            const auto now = Clock::now();
            if (!overdue_since_) overdue_since_ = now;
            const bool in_grace = now - *overdue_since_ < overdue_grace;
            if (in_grace && socket.is_open() && socket_has(socket.native_handle(), wanted)) {
                constexpr auto look_again = std::chrono::milliseconds(20);
                bound_timer_.expires_after(look_again);
                watch(guard, tick, wanted);
                return;
            }
            guard->ran_out = true;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        });
    }

    // The request in pieces, so the idle bound applies to each: a peer that
    // takes an upload slowly is not one that stopped taking it.
    asio::awaitable<Status> write_all(const std::string& bytes) {
        constexpr std::size_t piece_size = 64 * 1024;
        for (std::size_t at = 0; at < bytes.size();) {
            arm(at == 0 ? Stage::answer : Stage::upload);
            const std::size_t size = std::min(piece_size, bytes.size() - at);
            auto [error, written] = co_await bounded(Wanted::room, [&] {
                return asio::async_write(stream_, asio::buffer(bytes.data() + at, size),
                                         asio::as_tuple(asio::use_awaitable));
            });
            if (error) co_return describe_failure(error);
            at += written;
        }
        co_return success();
    }

    void close() {
        boost::system::error_code ignored;
        auto& tcp = beast::get_lowest_layer(stream_);
        tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        tcp.close();
    }

    // Every failure ends the exchange, and a bound's names the peer.
    Failure checked(Failure failure) {
        close();
        if (failure.kind != FailureKind::timed_out || bounds.peer.empty()) return failure;
        return fail(bound_text(), FailureKind::timed_out);
    }

    std::string bound_text() const {
        if (by_total_) return bounds.peer + " did not finish answering within " + duration_text(bounds.total);
        const std::string idle = duration_text(bounds.idle);
        switch (stage_) {
            case Stage::answer: return bounds.peer + " did not answer within " + idle;
            case Stage::upload: return bounds.peer + " stopped taking the request for " + idle;
            case Stage::body: break;
        }
        return bounds.peer + " went silent for " + idle + " mid-answer";
    }

    // What came in place of an HTTP answer on a plain connection opens a
    // TLS record: the peer expects https://.
    bool answered_with_tls() const {
        if constexpr (std::is_same_v<Stream, TlsStream>) return false;
        else {
            const auto bytes = buffer_.cdata();
            return looks_like_tls_record({static_cast<const char*>(bytes.data()), bytes.size()});
        }
    }

    Failure describe_failure(const boost::system::error_code& error) {
        if (error == http::error::body_limit)
            return checked(fail(body_too_large_text(body_limit_), FailureKind::too_large));
        if (error == http::error::header_limit)
            return checked(fail("the answer's head is larger than " + std::to_string(answer_head_limit / 1024 / 1024) +
                                " MiB"));
        if (error == http::error::bad_content_length)
            return checked(fail("the answer's length (its Content-Length) is not a number"));
        if constexpr (std::is_same_v<Stream, TlsStream>)
            return checked(fail(describe_tls(error, stream_), kind_of(error)));
        else return checked(failure_of(error));
    }

    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
    Stream stream_;
    beast::flat_buffer buffer_;
    http::response_parser<GrowingStringBody> parser_;
    std::uint64_t body_limit_ = 0;
    Stage stage_ = Stage::answer;
    bool by_total_ = false;
    Clock::time_point expiry_ = Clock::time_point::max();
    // When a step first found its bound run out with the socket ready.
    std::optional<Clock::time_point> overdue_since_;
    static constexpr auto overdue_grace = std::chrono::milliseconds(500);
    asio::steady_timer bound_timer_;
    std::shared_ptr<StepGuard> guard_ = std::make_shared<StepGuard>();
};

}  // namespace detail

namespace {

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    if (bytes >= mebibyte && bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

bool method_has_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

Result<detail::OutgoingRequest> build_request(const HttpRequest& request, const Url& url) {
    if (request.method.empty() || !validate_header(request.method, "").ok()) return fail("invalid HTTP method");
    ORVANE_TRY_STATUS(validate_headers(request.headers));
    detail::OutgoingRequest out;
    out.is_head = request.method == "HEAD";
    std::string& bytes = out.bytes;
    bytes.reserve(256 + request.body.size());
    bytes += request.method + " " + url.target() + " HTTP/1.1\r\n";
    bytes += "Host: " + url.host_and_port() + "\r\n";
    for (const auto& header : request.headers) bytes += header.name + ": " + header.value + "\r\n";
    if (!find_header(request.headers, "Content-Length") && (!request.body.empty() || method_has_body(request.method)))
        bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    bytes += "\r\n";
    bytes += request.body;
    return out;
}

// The whole-app test sets ORVANE_TEST_CALL_BOUND_MS so that a peer that
// never answers ends its call in a moment rather than after the real
// bounds: the idle bound at most that, the total at most twice that.
std::optional<std::chrono::milliseconds> test_bound_cap() {
    static const std::optional<std::chrono::milliseconds> cap = []() -> std::optional<std::chrono::milliseconds> {
        const char* text = std::getenv("ORVANE_TEST_CALL_BOUND_MS");
        if (!text || !*text) return std::nullopt;
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (*end != '\0' || value <= 0) return std::nullopt;
        return std::chrono::milliseconds(value);
    }();
    return cap;
}

detail::ExchangeBounds bounds_of(const HttpRequest& request) {
    auto idle = request.idle_timeout, total = request.timeout.value_or(default_call_bounds.total);
    if (const auto cap = test_bound_cap()) {
        idle = std::min(idle, *cap);
        total = std::min(total, 2 * *cap);
    }
    auto until = detail::Clock::now() + total;
    if (request.until) until = std::min(until, *request.until);
    return {idle, total, until, request.peer};
}

}  // namespace

std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms >= 60'000 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    if (ms > 1000 && ms % 100 == 0) return std::to_string(ms / 1000) + "." + std::to_string(ms / 100 % 10) + " s";
    return std::to_string(ms) + " ms";
}

std::string body_too_large_text(std::uint64_t limit) { return "response body is larger than " + size_text(limit); }

PendingResponse::PendingResponse(std::unique_ptr<detail::HttpConnection> connection)
    : connection_(std::move(connection)) {}
PendingResponse::PendingResponse(PendingResponse&&) noexcept = default;
PendingResponse& PendingResponse::operator=(PendingResponse&&) noexcept = default;
PendingResponse::~PendingResponse() = default;

std::uint16_t PendingResponse::status() const { return connection_->status; }
const std::string& PendingResponse::reason() const { return connection_->reason; }
const Headers& PendingResponse::headers() const { return connection_->headers; }

asio::awaitable<Result<std::string>> PendingResponse::read_body() {
    auto* connection = connection_.get();
    co_return co_await detail::on_strand<std::string>(connection->strand,
                                                      [connection] { return connection->read_body(); });
}

std::optional<std::uint64_t> PendingResponse::content_length() const { return connection_->content_length(); }

asio::awaitable<Result<std::optional<std::string>>> PendingResponse::read_body_chunk(
    std::optional<std::chrono::milliseconds> idle, std::optional<std::chrono::steady_clock::time_point> until) {
    auto* connection = connection_.get();
    co_return co_await detail::on_strand<std::optional<std::string>>(
        connection->strand, [connection, idle, until] { return connection->read_body_chunk(idle, until); });
}

asio::awaitable<Result<PendingResponse>> send(HttpRequest request) {
    auto url = Url::parse(request.url);
    if (!url) co_return fail("invalid URL: " + url.error());
    const std::string scheme = url->scheme();
    if (scheme != "http" && scheme != "https") co_return fail("unsupported URL scheme \"" + scheme + "\"");
    auto outgoing = build_request(request, *url);
    if (!outgoing) co_return outgoing.failure();

    detail::ExchangeBounds bounds = bounds_of(request);
    detail::Strand strand(co_await asio::this_coro::executor);
    std::unique_ptr<detail::HttpConnection> connection;
    if (url->is_secure()) {
        auto tls = detail::client_tls_context();
        connection =
            std::make_unique<detail::StreamConnection<detail::TlsStream>>(strand, std::move(bounds), tls, *tls);
    } else {
        connection = std::make_unique<detail::StreamConnection<beast::tcp_stream>>(strand, std::move(bounds), nullptr);
    }
    connection->limit_body(request.max_body_bytes);
    auto* open = connection.get();
    auto& target = *url;
    auto& bytes = *outgoing;
    auto opened = co_await detail::on_strand<Unit>(strand, [open, &target, &bytes]() -> asio::awaitable<Status> {
        ORVANE_CO_TRY_STATUS(co_await open->connect(target));
        ORVANE_CO_TRY_STATUS(co_await open->exchange_head(bytes));
        co_return success();
    });
    if (!opened) co_return opened.failure();
    co_return PendingResponse(std::move(connection));
}

asio::awaitable<Result<HttpResponse>> request(HttpRequest request) {
    auto pending = co_await send(std::move(request));
    if (!pending) co_return pending.failure();
    auto body = co_await pending->read_body();
    if (!body) co_return body.failure();
    co_return HttpResponse{pending->status(), pending->reason(), pending->headers(), std::move(*body)};
}

}  // namespace orvane::net

namespace orvane::net {

namespace {

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_credential_header(std::string_view name) {
    for (std::string_view credential : {"Authorization", "Cookie", "Proxy-Authorization"})
        if (name.size() == credential.size() &&
            std::equal(name.begin(), name.end(), credential.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    return false;
}

}  // namespace

asio::awaitable<Result<PendingResponse>> send_following_redirects(HttpRequest request, RedirectPolicy policy,
                                                                  std::string* final_url) {
    for (int redirects = 0;; ++redirects) {
        const std::string asked = request.url;
        HttpRequest hop = request;
        auto pending = co_await send(std::move(hop));
        if (!pending) co_return pending.failure();
        if (!is_redirect(pending->status())) {
            if (final_url) *final_url = asked;
            co_return std::move(pending).value();
        }
        if (redirects >= policy.max_redirects)
            co_return fail("too many redirects (more than " + std::to_string(policy.max_redirects) + ")");
        const auto location = pending->header("Location");
        if (!location) co_return fail("redirect without a Location");
        auto base = Url::parse(asked);
        if (!base) co_return fail("invalid URL: " + base.error());
        auto next = base->resolve(*location);
        if (!next) co_return fail("redirect to an invalid URL: " + next.error());
        const std::string shown(next->text());
        if (next->has_credentials()) co_return fail("redirect to " + shown + " refused: it carries credentials");
        if (policy.refuse) {
            if (auto why = policy.refuse(*next)) co_return fail("redirect to " + shown + " refused: " + *why);
        }
        request.url = shown;
        std::erase_if(request.headers, [](const Header& header) { return is_credential_header(header.name); });
    }
}

}  // namespace orvane::net
