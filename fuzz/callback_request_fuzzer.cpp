// Requests to the loopback callback server, over a real connection to a
// server started as the app starts it. Each input is sent as it is, the
// sending side is then shut, and the server must answer or close in time.
//
// The text "@signature@" in a request's head is replaced with the valid
// signature of the bytes after the head, so signed replies reach the reply
// reader behind the signature check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/fuzz_check.hpp"
#include "hermes/callback.hpp"
#include "hermes/hmac.hpp"
#include "lib/runtime.hpp"

using namespace orvane;

namespace {

// Each input passes through signed_request, goes out on a fresh Connection to one shared server,
// and the reply is read until the server closes. Failed checks abort the process, so returning
// normally means the input passed. The server signs with the same secret as signed_request, which
// is what makes the inserted signatures match. Sending must end with the shutdown before reading
// starts, since the time limit counts on the server having seen the request's end.
constexpr std::string_view reply_secret = "fuzz-reply-secret";
constexpr std::string_view signature_placeholder = "@signature@";
constexpr int answer_limit_seconds = 5;

class DroppedEvents : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

class NoMainThread : public MainThread {
public:
    void post(std::function<void()>) override {}
};

// The app handle is built from the three members above it, so they must stay declared first.
struct CallbackServer {
    DroppedEvents events;
    NoMainThread main_thread;
    AsyncRuntime runtime{2};
    AppHandle app{events, main_thread, runtime.io()};
    hermes::callback::CallbackServerState state;
    std::uint16_t port = 0;
};

// Started once and kept to the end of the run.
CallbackServer& running_server() {
    // The static pointer makes the start happen on the first input only. The object is never
    // deleted, so no destructor stops the runtime at exit.
    static CallbackServer* server = [] {
        auto* started = new CallbackServer;
        auto info = hermes::callback::start_callback_server(started->app, started->state, reply_secret, 0);
        if (!info.ok()) fuzz::property_failed("the callback server starts", info.error());
        started->port = info->port;
        return started;
    }();
    return *server;
}

// Input without a blank line or without the placeholder is returned unchanged. For a head holding
// "X: @signature@" and a body "{}", the signature is computed over "{}" alone.
std::string signed_request(std::string_view input) {
    const auto head_end = input.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::string(input);
    std::string head(input.substr(0, head_end));
    const std::string_view rest = input.substr(head_end);
    if (head.find(signature_placeholder) == std::string::npos) return std::string(input);
    // rest still begins with the four bytes of the blank line, so the body starts at offset 4.
    const std::string signature = hermes::hmac::sign_webhook_body(reply_secret, rest.substr(4));
    // The search resumes after the inserted signature, so replaced text is not scanned again.
    for (auto at = head.find(signature_placeholder); at != std::string::npos;
         at = head.find(signature_placeholder, at + signature.size()))
        head.replace(at, signature_placeholder.size(), signature);
    return head + std::string(rest);
}

// Every connection comes from another loopback address, so the closed ones
// waiting out their TIME_WAIT never use up the client ports.
in_addr next_source_address() {
    static std::uint32_t counter = 0;
    counter = counter % 65'000 + 1;
    in_addr address{};
    address.s_addr = htonl((127u << 24) | (1u << 16) | counter);
    return address;
}

// Owns one socket from construction to destruction; copying is deleted because two owners would
// close the same descriptor twice.
class Connection {
public:
    explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        fuzz::check(fd_ >= 0, "a client socket opens", std::strerror(errno));
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        // The source port stays zero, and with IP_BIND_ADDRESS_NO_PORT the kernel picks it at
        // connect, when the destination is known too.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr = next_source_address();
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source);
        // A send or receive blocked for this long fails with EAGAIN or EWOULDBLOCK, which the
        // loops below report as a failed property.
        const timeval limit{answer_limit_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        fuzz::check(connected == 0, "the callback server accepts a connection", std::strerror(errno));
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The server may close early (a refused request); the rest is then not sent.
    void send_all_and_shut(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise
            // SIGPIPE could end the fuzzer. A send may take only part of the bytes, hence the
            // loop.
            const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                fuzz::property_failed("the callback server reads what it is sent");
            if (sent <= 0) break;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        ::shutdown(fd_, SHUT_WR);
    }

    // When reset is true, bytes holds what arrived before the connection broke, possibly a cut
    // response.
    struct Answer {
        std::string bytes;
        bool reset = false;
    };

    Answer read_to_end() {
        Answer answer;
        char chunk[16384];
        for (;;) {
            const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got > 0) {
                answer.bytes.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            // Zero means the server closed in order, the normal end.
            if (got == 0) return answer;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                fuzz::property_failed("the callback server answers and closes within 5 s of the request's end");
            answer.reset = true;
            return answer;
        }
    }

private:
    int fd_;
};

// Only the first response has to be complete; bytes after it are ignored.
bool starts_with_whole_response(std::string_view bytes) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    // Without eager, the parser would stop after the head instead of going on into the body.
    parser.eager(true);
    // The default limit would make a long but valid body count as a failure.
    parser.body_limit(boost::none);
    boost::beast::error_code error;
    while (!bytes.empty() && !parser.is_done()) {
        const auto used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
        // All the bytes are already in hand, so asking for more ends the loop and leaves the
        // verdict to put_eof.
        if (error == http::error::need_more) break;
        if (error) return false;
        bytes.remove_prefix(used);
    }
    // A body with neither a length nor chunks ends only at the close, so the parser must be told
    // of it; a message cut short gives an error here.
    if (!parser.is_done()) parser.put_eof(error);
    return parser.is_done() && !error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CallbackServer& server = running_server();
    const std::string request = signed_request(fuzz::bytes(data, size));
    Connection connection(server.port);
    connection.send_all_and_shut(request);
    const auto answer = connection.read_to_end();
    // Closing without an answer is allowed, and a reset answer is not parsed because it may be
    // incomplete.
    if (!answer.bytes.empty() && !answer.reset)
        fuzz::check(starts_with_whole_response(answer.bytes), "the callback server answers in HTTP", answer.bytes);
    return 0;
}
