#pragma once
// WebSocket client (ws and wss). One deadline covers resolving, the TCP
// connect, TLS and the opening handshake. A connected WebSocket may be used by
// two coroutines at once, one sending and one reading: sends are queued so
// they never interleave, and every operation runs on the connection's strand.
//
//   auto handshake = net::WsHandshakeRequest::from_url(url);      // "failed to build ...: <cause>"
//   ORVANE_TRY_STATUS(handshake->add_header("Authorization", v));  // "failed to parse header value"
//   auto ws = co_await net::connect(std::move(*handshake), 10s);
//   if (!ws && net::is_timeout(ws.failure())) ...                    // "timed out connecting to ..."
//
// Handshake header values go through Beast, which trims blanks at both ends of
// a value. Under GCC 12 keep temporaries out of co_await expressions (see
// http_client.hpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "lib/result.hpp"
#include "net/headers.hpp"
#include "net/url.hpp"

namespace orvane::net {

struct WsText {
    std::string data;
};
struct WsBinary {
    std::string data;
};
struct WsPing {
    std::string payload;
};
struct WsPong {
    std::string payload;
};
// The peer's close frame; no code when the frame carried none.
struct WsClose {
    std::optional<std::uint16_t> code;
    std::string reason;
};
// The stream is over: after a close frame, after drop(), after a read error.
struct WsEnd {};

using WsMessage = std::variant<WsText, WsBinary, WsPing, WsPong, WsClose, WsEnd>;

class WsHandshakeRequest {
public:
    // ws or wss URLs only; causes read "invalid URL: <reason>" or
    // "unsupported URL scheme \"https\"".
    static Result<WsHandshakeRequest> from_url(std::string_view url_text);

    // Added after the standard upgrade headers, in call order.
    Status add_header(std::string name, std::string value);

    const Url& url() const { return url_; }
    const Headers& headers() const { return headers_; }

private:
    explicit WsHandshakeRequest(Url url) : url_(std::move(url)) {}
    Url url_;
    Headers headers_;
};

// The cause of a connect that ran past its deadline is exactly "timed out".
bool is_timeout(const Failure& failure);

// What a connected WebSocket allows its peer. A peer that stops reading, or
// never answers a close frame, costs at most these times; a message beyond
// the size fails the read.
struct WsLimits {
    std::size_t max_message_bytes = 16 * 1024 * 1024;
    std::chrono::milliseconds send_timeout{10'000};
    // Our close frame's answer, and the end of the connection after either
    // side closed or after the peer broke the protocol.
    std::chrono::milliseconds close_timeout{5'000};
};

namespace detail {
class WsConnection;
}

class WebSocket {
public:
    explicit WebSocket(std::shared_ptr<detail::WsConnection> connection);
    WebSocket(WebSocket&&) noexcept = default;
    WebSocket& operator=(WebSocket&&) noexcept;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    // Drops the connection (no close handshake) if it is still open.
    ~WebSocket();

    // After close(), a peer's close frame or drop() these fail with
    // "sending after closing is not allowed". A send that gets nothing out
    // for the whole send timeout (the peer stopped reading) fails with "send
    // timed out" and ends the connection; a slow link only makes it longer.
    boost::asio::awaitable<Status> send_text(std::string text);
    boost::asio::awaitable<Status> send_binary(std::string bytes);
    // Sends a close frame and waits for the peer's answer to it; a reader
    // running at the same time receives that answer as WsClose. Without an
    // answer within the close timeout it fails with "close handshake timed
    // out" and drops the connection.
    boost::asio::awaitable<Status> close(std::uint16_t code = 1000, std::string reason = {});

    // The next message. Pings and pongs come in order with the data messages,
    // once the read that met them completes (pings are answered by themselves).
    // A peer's close frame gives WsClose, then WsEnd for every later read. A
    // connection that ends without a close frame fails the read with
    // "connection reset without closing handshake"; later reads give WsEnd.
    // Once the peer's close frame has arrived, a transport error is only the
    // peer not waiting for our answer: the read still gives WsClose. A message
    // over the size limit fails with "message is larger than the 16 MiB
    // limit", a broken frame with "protocol violation: <what>".
    boost::asio::awaitable<Result<WsMessage>> read();

    // Closes the TCP connection at once, without a close frame. Pending and
    // later reads give WsEnd. Safe from any thread.
    void drop();

private:
    std::shared_ptr<detail::WsConnection> connection_;
};

boost::asio::awaitable<Result<WebSocket>> connect(WsHandshakeRequest request,
                                                  std::chrono::steady_clock::duration timeout, WsLimits limits = {});

// from_url, add_header for each extra header, connect: for callers that word
// the three failures alike.
boost::asio::awaitable<Result<WebSocket>> connect(std::string_view url, Headers extra_headers,
                                                  std::chrono::steady_clock::duration timeout, WsLimits limits = {});

}  // namespace orvane::net
