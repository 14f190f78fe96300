#pragma once
// HTTP/1.1 client for the core's outgoing requests: one fresh connection per
// request, headers written in the caller's order, the body read up to a limit
// that fits its use, every status returned as an answer. Redirects are not
// followed (send_following_redirects aside, for downloads) and no proxy is
// used, so a credential only ever reaches the host it names.
//
//   auto response = co_await net::request({.method = "POST", .url = url,
//                                          .headers = {{"Authorization", "Bearer " + key}},
//                                          .body = json.dump()});
//
// Callers that word "no answer" and "unreadable body" differently use send()
// and then read_body().
//
// No request waits for ever: the idle bound limits every silence, either
// way, from the connect to the body's last byte (so a peer that accepts and
// says nothing, takes no more of an upload, or stops mid-answer ends the
// call), and the total bound limits the whole exchange (so a head or body
// trickled a byte at a time, or a chunked body that never ends, does too).
// The whole head must come within one idle bound of the request's last byte,
// which covers the peer's own work before it answers. Outgoing sockets also
// use TCP keep-alive, but it is the idle bound that finds a dead path.
// The environment variable ORVANE_TEST_CALL_BOUND_MS (milliseconds), when
// set, caps every request's idle bound at that and its total bound at twice
// that: the whole-app test's way to see a silent peer end in a moment.
//
// GCC 12 can destroy temporaries of a co_await expression twice. Build the
// request (and any string argument) as a named local, then co_await:
//   net::HttpRequest request{...};  auto response = co_await net::request(std::move(request));
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/result.hpp"
#include "net/headers.hpp"
#include "net/url.hpp"

namespace orvane::net {

// How large an answer's body may be, by what it carries. A body beyond its
// request's limit fails the exchange with "response body is larger than 4
// MiB" as soon as the head announces it or the bytes pass it, and takes no
// more memory than what has arrived.
inline constexpr std::uint64_t json_body_limit = 4 * 1024 * 1024;  // JSON answers, error texts, previews
inline constexpr std::uint64_t speech_audio_body_limit = 64 * 1024 * 1024;

// How long a call may last, for requests that choose their own figures.
struct CallBounds {
    std::chrono::milliseconds idle;
    std::chrono::milliseconds total;
};
inline constexpr CallBounds default_call_bounds{std::chrono::seconds(30), std::chrono::seconds(120)};

struct HttpRequest {
    std::string method = "GET";
    // Parsed leniently (see Url::parse); http or https.
    std::string url{};
    // Written after Host, in this order. A Content-Length given here is used
    // as is; otherwise one is added for a body or for POST, PUT and PATCH.
    Headers headers{};
    std::string body{};
    // Bounds the whole exchange, connect to last body byte; without one,
    // default_call_bounds.total does.
    std::optional<std::chrono::milliseconds> timeout{};
    // A deadline this exchange shares with others (a check that asks several
    // addresses within one bound): the exchange ends by it too, and when it
    // does, the text gives `timeout` as the figure, the span they all share.
    std::optional<std::chrono::steady_clock::time_point> until{};
    std::uint64_t max_body_bytes = json_body_limit;
    // The longest silence in either direction (see above).
    std::chrono::milliseconds idle_timeout = default_call_bounds.idle;
    // Who answers, as a bound's text names it ("the Hermes gateway", "ElevenLabs");
    // a bound running out reads "timed out" when this is empty.
    std::string peer{};

    void bound_by(CallBounds bounds) {
        idle_timeout = bounds.idle;
        timeout = bounds.total;
    }
};

// A call that ran out of a bound fails (kind FailureKind::timed_out) with,
// for a named peer:
//   "<peer> did not answer within 15 s"            connect, or the answer's head
//   "<peer> stopped taking the request for 15 s"   the upload stalled
//   "<peer> went silent for 15 s mid-answer"       the body stalled
//   "<peer> did not finish answering within 2 min" the total bound
// with the figure as duration_text gives it: "15 s", "1.5 s", "300 ms", "2 min".
// A bound never beats what has already arrived: when one runs out while the
// socket holds the bytes (or the room) the step waits for, as after the
// process was stopped for a while, the step takes them and the call goes on.
std::string duration_text(std::chrono::milliseconds duration);

// "response body is larger than 4 MiB" for the limit.
std::string body_too_large_text(std::uint64_t limit);

struct HttpResponse {
    std::uint16_t status = 0;
    std::string reason{};
    Headers headers{};  // as received, in order, bytes unchanged
    std::string body{};  // raw bytes

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

namespace detail {
class HttpConnection;
}

// An answer whose head has arrived; the body is still on the wire.
class PendingResponse {
public:
    explicit PendingResponse(std::unique_ptr<detail::HttpConnection> connection);
    PendingResponse(PendingResponse&&) noexcept;
    PendingResponse& operator=(PendingResponse&&) noexcept;
    ~PendingResponse();

    std::uint16_t status() const;
    const std::string& reason() const;
    const Headers& headers() const;
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }

    // Reads the body to its end within the request's bounds; call once.
    // Causes read like "connection closed before the whole message arrived".
    boost::asio::awaitable<Result<std::string>> read_body();

    // The body's length as the head announces it (Content-Length), if it does.
    std::optional<std::uint64_t> content_length() const;
    // The body piece by piece as it arrives, for bodies too large to hold:
    // the next bytes (up to about 64 KiB, or what came within a fifth of a
    // second of a slow link), or nothing once the body has ended. With
    // `idle`, every read must bring bytes within that time, and with `until`
    // the whole body must have come by then ("timed out"); either replaces
    // the request's own bounds, which apply otherwise. Use instead of
    // read_body(), not with it.
    boost::asio::awaitable<Result<std::optional<std::string>>> read_body_chunk(
        std::optional<std::chrono::milliseconds> idle = std::nullopt,
        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

private:
    std::unique_ptr<detail::HttpConnection> connection_;
};

// Connects, sends the request and reads the answer's head. Fails without
// sending anything for a URL that does not parse ("invalid URL: <reason>"),
// another scheme ("unsupported URL scheme \"ftp\""), or a bad header
// ("failed to parse header value"); otherwise with the network's cause:
// "connection refused", "certificate verify failed (<reason>)", a bound's
// text, "the answer's head is larger than 1 MiB", "<peer> answers with TLS
// where http:// was configured (its address may need https://)" (or plain
// HTTP where https:// was), "Hey Orvane has too many connections open (the
// system's limit of 1024 files)", ... The connection is closed and its descriptor released whenever a
// call ends in a failure, a bound's included.
boost::asio::awaitable<Result<PendingResponse>> send(HttpRequest request);

// send() and read_body() in one.
boost::asio::awaitable<Result<HttpResponse>> request(HttpRequest request);

// Where a download may be redirected to.
struct RedirectPolicy {
    int max_redirects = 5;
    // Why the next URL may not be asked, or nothing when it may.
    std::function<std::optional<std::string>(const Url&)> refuse;
};

// send() for a GET that follows up to `max_redirects` redirects (301, 302,
// 303, 307, 308), each Location resolved against the URL before it and
// checked by the policy. No credential travels on: a redirect to a URL with
// a user name or password is refused, and the caller's Authorization,
// Cookie and Proxy-Authorization headers are dropped after the first hop.
// `final_url` gets the URL whose answer is returned. Failures: "too many
// redirects (more than 5)", "redirect without a Location", "redirect to
// <url> refused: <why>", and those of send().
boost::asio::awaitable<Result<PendingResponse>> send_following_redirects(HttpRequest request, RedirectPolicy policy,
                                                                         std::string* final_url = nullptr);

}  // namespace orvane::net
