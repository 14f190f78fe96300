#pragma once
// The one-shot loopback listener that receives the browser's redirect after
// the provider's consent, and the small page the browser is answered with.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "auth/config.hpp"
#include "lib/result.hpp"

namespace orvane::auth {

// The browser's connection, kept open until the login knows which page it
// gets; dropped unanswered, it is simply closed.
class BrowserConnection {
public:
    explicit BrowserConnection(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    // Sends the success or failure page, then shuts down the sending side;
    // failures of either are ignored.
    boost::asio::awaitable<void> answer(bool success);

private:
    boost::asio::ip::tcp::socket socket_;
};

struct ReceivedCallback {
    std::string code;
    std::unique_ptr<BrowserConnection> browser;
};

// The pairs the provider's redirect carries (the first of each name).
struct CallbackQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
};

// Reads the request target from the first line of the request bytes.
// Failures: "Invalid login callback." (no target), "Invalid login callback URL.".
Result<CallbackQuery> parse_callback_request(std::string_view request_bytes);

// Takes the listener over and closes it on every path. Serves one connection:
// a request without the expected state or without a code is answered with the
// failure page here; a good one comes back with its connection unanswered.
// Failures: "Login timed out.", "Unable to receive login callback: <cause>",
// "Unable to read login callback: <cause>", the two of parse_callback_request,
// "Login state did not match.", "Login callback did not include a code.".
boost::asio::awaitable<Result<ReceivedCallback>> wait_for_callback(boost::asio::ip::tcp::acceptor listener,
                                                                   std::string expected_state, Timings timings);

// The HTML page the browser shows.
std::string callback_page_html(bool success);
// The whole HTTP answer carrying that page.
std::string callback_response(bool success);

}  // namespace orvane::auth
