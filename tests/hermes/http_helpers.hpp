/*
 * Gives tests a small HTTP client for loopback ports that reports failure as a value instead of
 * throwing. The fake gateway uses it too, to post its replies and to wake its own accept call.
 * Nothing is kept between calls: each exchange and each probe has its own io context and socket.
 */
#pragma once
// Blocking HTTP for tests: one request per connection to a loopback port, and
// a poll that waits for a condition instead of sleeping a fixed time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace orvane::hermes::testing {

// On failure the status stays 0 and error holds the reason; an HTTP error such as 404 is still an
// answer and leaves error empty.
struct HttpAnswer {
    unsigned status = 0;  // 0: no answer (connection failed or closed)
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline HttpAnswer http_exchange(std::uint16_t port, const std::string& method, const std::string& target,
                                const HeaderList& headers = {}, const std::string& body = {}) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = boost::asio::ip::tcp;
    HttpAnswer answer;
    try {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        http::request<http::string_body> request{http::string_to_verb(method), target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        // insert keeps repeated names as separate fields, so a test can send the same header
        // twice.
        for (const auto& [name, value] : headers) request.insert(name, value);
        request.body() = body;
        // A POST without a body still needs its Content-Length of 0, and the length can only be
        // worked out once the body is set.
        if (!body.empty() || method == "POST") request.prepare_payload();
        request.keep_alive(false);
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Lifts the parser's default size limit, which would turn a large response into an error.
        parser.body_limit(boost::none);
        http::read(socket, buffer, parser);
        const auto& response = parser.get();
        answer.status = response.result_int();
        answer.body = response.body();
        for (const auto& field : response) answer.headers.emplace_back(field.name_string(), field.value());
    } catch (const std::exception& error) {
        answer.error = error.what();
    }
    return answer;
}

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock is read, so one that already holds succeeds even
    // with a limit of zero. The deadline is checked only between tries, so a condition that blocks
    // can run past it.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether something accepts connections on the port.
inline bool port_accepts(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    // The socket closes on return, so the listener sees a connection that carries no request.
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
    return !error;
}

}  // namespace orvane::hermes::testing
