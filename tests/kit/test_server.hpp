#pragma once
// In-process HTTP and WebSocket server on 127.0.0.1 for network tests: fake
// providers, a fake agent gateway, a fake account service.
//
//   testkit::TestServer server;                       // plain HTTP; {.tls = true} for HTTPS/WSS
//   server.respond("POST", "/v1/audio/transcriptions", testkit::Response::json(200, R"({"text":"hi"})"));
//   server.on("GET", "/v2/voices", [](const testkit::RecordedRequest& r) {
//       return testkit::Response{.status = 401, .body = r.query()};
//   });
//   server.on_websocket("/v1/listen", [](testkit::WsSession& session) {
//       auto audio = session.receive();               // blocks up to 5 s
//       session.send_text(R"({"type":"Results"})");
//       session.close(1000, "done");
//   });
//   ... run the code under test against server.base_url() / server.ws_url() ...
//   auto requests = server.requests();                // everything recorded, in arrival order
//
// Threads: the server runs its own I/O thread. HTTP handlers run on it and
// must return quickly. Each WebSocket handler runs on a thread of its own and
// uses the blocking WsSession calls; the server's destructor wakes and joins it.
//
// Routing: the first registered route whose method matches ("*" matches any)
// and whose path prefix starts the request's path wins. A WebSocket upgrade
// goes to the first matching on_websocket route, else to the HTTP routes like
// any request (so an HTTP route can refuse or stall a handshake). No match: 404.
//
// TLS: each TLS server makes its own certificate authority and a leaf
// certificate at start; call trust_in_client() to make the core's clients
// trust that authority (process-wide, harmless to other servers).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/headers.hpp"

namespace orvane::testkit {

using namespace std::chrono_literals;

// One message as the client sent it on a WebSocket session.
struct WsFrame {
    enum class Kind { text, binary, ping, pong, close, end };
    Kind kind = Kind::text;
    std::string data;  // payload; the reason for close
    std::optional<std::uint16_t> close_code;  // close only
};

struct RecordedRequest {
    std::string method;
    std::string target;  // raw request target, query included, bytes unchanged
    net::Headers headers;  // in the order received, names as written; a value is the bytes after
        // ": " up to the line end, trailing blanks kept
    std::string body;  // read by Content-Length (no chunked request bodies)
    std::string sni;  // server name the TLS client sent; empty when none
    bool websocket = false;  // an upgrade accepted by an on_websocket route
    std::vector<WsFrame> ws_messages;  // what the client sent after the upgrade, in order

    std::string path() const;  // target up to "?"
    std::string query() const;  // target after "?", empty when none
    std::optional<std::string_view> header(std::string_view name) const { return net::find_header(headers, name); }
};

enum class Fault {
    none,
    never_answer,  // read the request, then hold the connection open and say nothing
    close_mid_body,  // send the head (full Content-Length) and half the body, then close
    reset,  // read the request, then reset the connection (TCP RST)
};

struct Response {
    std::uint16_t status = 200;
    std::string reason{};  // empty: the usual phrase for the status
    net::Headers headers{};  // written verbatim, any bytes, in order ("odd header bytes")
    std::string body{};  // Content-Length is added unless headers hold one or Transfer-Encoding
    Fault fault = Fault::none;
    std::optional<std::string> raw{};  // when set: these bytes instead of head and body, then close

    static Response json(std::uint16_t status, std::string body);
    static Response bytes(std::uint16_t status, std::string content_type, std::string body);
};

using HttpHandler = std::function<Response(const RecordedRequest&)>;

// The server side of one WebSocket session, for its handler's thread.
class WsSession {
public:
    virtual ~WsSession() = default;
    // The upgrade request (its ws_messages is not kept up to date here; use
    // TestServer::requests() for the recording).
    virtual const RecordedRequest& request() const = 0;
    // The client's next message: text, binary, ping, pong, close (the client's
    // close frame, already answered) or end (the connection ended). Ping and
    // pong show here only because they are recorded; pings are answered by
    // themselves. nullopt when nothing came within the timeout or the server stops.
    virtual std::optional<WsFrame> receive(std::chrono::milliseconds timeout = 5s) = 0;
    // Blocking sends; false when the connection is gone.
    virtual bool send_text(std::string text) = 0;
    virtual bool send_binary(std::string bytes) = 0;
    virtual bool ping(std::string payload = {}) = 0;
    // Sends a close frame (the client's answer is recorded as close).
    virtual bool close(std::uint16_t code = 1000, std::string reason = {}) = 0;
    // Ends the connection with a TCP reset, without a close frame.
    virtual void reset() = 0;
    // Sends a close frame and ends the connection at once, without waiting
    // for the client's answer (as many servers do).
    virtual void close_and_drop(std::uint16_t code = 1000, std::string reason = {}) = 0;
};

using WsHandler = std::function<void(WsSession&)>;

struct ServerOptions {
    bool tls = false;
    // Names the leaf certificate is issued for: DNS names, or IP addresses.
    std::vector<std::string> certificate_names = {"localhost", "127.0.0.1"};
    // Accept connections and never read from or write to them (nor do TLS).
    bool silent = false;
};

class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>" or "https://..."
    std::string ws_url() const;  // "ws://127.0.0.1:<port>" or "wss://..."
    // The authority that signed the server's certificate (TLS servers only).
    const std::string& ca_pem() const;
    void trust_in_client() const;

    void on(std::string method, std::string path_prefix, HttpHandler handler);
    void respond(std::string method, std::string path_prefix, Response response);
    void on_websocket(std::string path_prefix, WsHandler handler);

    // Snapshot of every request so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // TCP connections accepted so far (silent servers count them too).
    std::size_t connections() const;
    // Waits until condition() holds, re-checking whenever something is
    // recorded or a connection is accepted; false on timeout.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 30s) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvane::testkit
