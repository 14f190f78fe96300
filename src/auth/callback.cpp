/*
 * Handles the browser's return from the consent page on a loopback socket. wait_for_callback
 * accepts one connection under a timer, read_request_line collects its first bytes, and
 * parse_callback_request takes code and state out of the target's query. The state is compared
 * before the code is let through: a mismatch or a missing code gets the failure page at once,
 * while a good callback hands its open connection to the caller inside a BrowserConnection, whose
 * answer has to be awaited later to send a page. Requests that cannot be read or parsed have their
 * socket closed without a page.
 */
#include "auth/callback.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/encoding.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "net/url.hpp"

namespace orvane::auth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Upper bound on the bytes kept from one request, so a peer that sends no line feed cannot make
// the buffer grow without end.
constexpr std::size_t request_limit = 8192;
// With this token an operation completes with its error code in a tuple instead of throwing. In
// the `||` races below a failed operation therefore counts as finished and ends the race, rather
// than leaving the timer to run out.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Operating-system codes get their wording from the process helper; codes of other categories,
// such as Asio's own end of file, describe themselves.
std::string cause_of(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) return process::os_error_text(error.value());
    return error.message();
}

// Everything that differs between the two pages. The members go into the HTML unescaped, so they
// must be valid markup as they stand, and badge_colour must be a CSS colour.
struct PageTexts {
    const char* badge_colour;
    const char* badge_text;
    const char* lead;
    const char* headline;
    const char* advice;
};

constexpr PageTexts success_texts{"#6f7f52", "OK", "Login connected", "You're signed in",
                                  "Return to Hey Orvane to continue setting up your voice-first assistant."};
constexpr PageTexts failure_texts{"#9b3f36", "!", "Login could not be completed", "Try signing in again",
                                  "Return to Hey Orvane and start login one more time."};

// The first line of the request: the bytes up to the first line feed, or all
// of them once the peer closed, the limit was reached or the time ran out.
asio::awaitable<Result<std::string>> read_request_line(tcp::socket& socket, std::chrono::milliseconds limit) {
    // One timer covers the whole loop and is not restarted for each read, so a peer that sends a
    // byte at a time still has to finish within the limit.
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    std::string received;
    std::array<char, 1024> chunk{};
    while (received.size() < request_limit && received.find('\n') == std::string::npos) {
        // With 8000 bytes received, room is min(1024, 192) = 192, so received can reach 8192 but
        // not pass it. The loop condition keeps room above zero.
        const std::size_t room = std::min(chunk.size(), request_limit - received.size());
        // The race cancels the loser and reports the winner by position: index 0 is the read,
        // index 1 the timer.
        auto outcome = co_await (socket.async_read_some(asio::buffer(chunk.data(), room), tuple_awaitable) ||
                                 deadline.async_wait(tuple_awaitable));
        if (outcome.index() == 1) co_return fail("Unable to read login callback: timed out");
        auto [error, count] = std::get<0>(outcome);
        // Appended before the error is looked at, so bytes delivered along with it are kept. End
        // of file is no failure here: what has arrived goes to the parser, which rejects it when
        // it holds no target.
        received.append(chunk.data(), count);
        if (error == asio::error::eof) break;
        if (error) co_return fail("Unable to read login callback: " + cause_of(error));
    }
    co_return received;
}

// The overload with an error code does not throw, so closing cannot displace the failure that is
// about to be returned.
void close_quietly(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace

asio::awaitable<void> BrowserConnection::answer(bool success) {
    // asio::buffer only points at the bytes; as a local of the coroutine, response stays alive
    // while the write is suspended.
    const std::string response = callback_response(success);
    co_await asio::async_write(socket_, asio::buffer(response), tuple_awaitable);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

Result<CallbackQuery> parse_callback_request(std::string_view request_bytes) {
    // line and target are views into this string, so it has to stay unchanged until the URL has
    // been built.
    const std::string request = text::decode_utf8_lossy(request_bytes);
    std::string_view line = request;
    if (auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // The second whitespace-separated piece.
    auto skip_blanks = [&](std::size_t from) { return line.find_first_not_of(" \t\r\f\v", from); };
    // For "GET /auth/callback?code=a&state=b HTTP/1.1", first is 0, gap is 3, second is 4 and
    // target becomes "/auth/callback?code=a&state=b".
    std::size_t first = skip_blanks(0);
    if (first == std::string_view::npos) return fail("Invalid login callback.");
    std::size_t gap = line.find_first_of(" \t\r\f\v", first);
    if (gap == std::string_view::npos) return fail("Invalid login callback.");
    std::size_t second = skip_blanks(gap);
    if (second == std::string_view::npos) return fail("Invalid login callback.");
    // When nothing follows the target, find_first_of gives npos; npos - second is still at least
    // the remaining length, so substr takes the rest of the line.
    const std::string_view target = line.substr(second, line.find_first_of(" \t\r\f\v", second) - second);

    // The target is expected to be a path with a query, so a fixed origin is put in front to form
    // an absolute URL. Only the query pairs of the result are used.
    auto url = net::Url::parse("http://127.0.0.1" + std::string(target));
    if (!url) return fail("Invalid login callback URL.");
    CallbackQuery query;
    for (auto& [name, value] : url->query_pairs()) {
        // The test is for presence, not for content: an empty first value also keeps a later one
        // out.
        if (name == "code" && !query.code) query.code = value;
        else if (name == "state" && !query.state) query.state = value;
    }
    return query;
}

asio::awaitable<Result<ReceivedCallback>> wait_for_callback(tcp::acceptor listener, std::string expected_state,
                                                            Timings timings) {
    // Covers the returns after a timeout or a failed accept. It runs after the explicit close
    // below as well, where closing again does no harm.
    struct CloseOnReturn {
        tcp::acceptor& listener;
        ~CloseOnReturn() {
            boost::system::error_code ignored;
            listener.close(ignored);
        }
    } closer{listener};

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor, timings.connection_wait);
    auto accepted = co_await (listener.async_accept(tuple_awaitable) || wait.async_wait(tuple_awaitable));
    if (accepted.index() == 1) co_return fail("Login timed out.");
    // A socket can be moved but not copied, so the tuple is moved out of the race's result.
    auto [accept_error, socket] = std::move(std::get<0>(accepted));
    if (accept_error) co_return fail("Unable to receive login callback: " + cause_of(accept_error));
    boost::system::error_code ignored;
    // Closed as soon as one connection is in, so the port does not stay taken while the request is
    // read and the code exchanged.
    listener.close(ignored);

    auto request = co_await read_request_line(socket, timings.request_read);
    if (!request) {
        close_quietly(socket);
        co_return request.failure();
    }
    auto query = parse_callback_request(*request);
    if (!query) {
        close_quietly(socket);
        co_return query.failure();
    }
    // A missing state counts as a mismatch. The constant-time comparison keeps its duration from
    // telling how much of a wrong state was right.
    const bool state_matches = query->state && encoding::constant_time_equal(*query->state, expected_state);
    // From here on socket is moved-from, and the connection can be reached only through browser.
    auto browser = std::make_unique<BrowserConnection>(std::move(socket));
    if (!state_matches || !query->code) {
        co_await browser->answer(false);
        // When the state is wrong and the code is missing too, the state is what gets reported.
        co_return fail(state_matches ? "Login callback did not include a code." : "Login state did not match.");
    }
    co_return ReceivedCallback{std::move(*query->code), std::move(browser)};
}

std::string callback_response(bool success) {
    const std::string page = callback_page_html(success);
    std::string response = success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    response += "content-type: text/html; charset=utf-8\r\n";
    // size() counts bytes, not characters, which is the unit content-length needs.
    response += "content-length: " + std::to_string(page.size()) + "\r\n";
    response += "connection: close\r\n\r\n";
    response += page;
    return response;
}

std::string callback_page_html(bool success) {
    const PageTexts& t = success ? success_texts : failure_texts;
    std::string page;
    page += R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Hey Orvane Login</title>
<style>
:root { color-scheme: light; font-family: Inter, ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; background: #f6f2ec; color: #171514; }
*, *::before, *::after { box-sizing: border-box; }
body { min-height: 100vh; margin: 0; display: grid; place-items: center; padding: 28px; background: radial-gradient(circle at 50% 20%, rgba(111, 127, 82, 0.18), transparent 34%), linear-gradient(180deg, #fffdfa 0%, #f6f2ec 72%); }
main { width: min(100%, 460px); display: grid; gap: 22px; justify-items: center; text-align: center; border: 1px solid rgba(23, 21, 20, 0.1); border-radius: 18px; padding: 40px 34px; background: rgba(255, 253, 250, 0.86); box-shadow: 0 24px 70px rgba(23, 21, 20, 0.12); backdrop-filter: blur(18px); }
.brand { display: flex; align-items: center; gap: 10px; color: #6c584a; font-size: 0.78rem; font-weight: 800; letter-spacing: 0.12em; text-transform: uppercase; }
.mark { width: 44px; height: 44px; display: grid; place-items: center; border-radius: 12px; background: )";
    page += t.badge_colour;
    page += R"(; color: #fffdfa; font-size: 0.78rem; font-weight: 900; letter-spacing: 0; }
.status-title { margin: 0; color: #171514; font-size: clamp(1.6rem, 5vw, 2.2rem); line-height: 1.08; letter-spacing: 0; }
p { max-width: 34rem; margin: 0; color: #4d4945; font-size: 1rem; line-height: 1.6; }
.hint { width: 100%; border-top: 1px solid rgba(23, 21, 20, 0.09); padding-top: 18px; color: #6c584a; font-size: 0.88rem; }
</style>
</head>
<body>
<main>
<div class="brand"><span class="mark">)";
    page += t.badge_text;
    page += "</span>Hey Orvane</div>\n<p>";
    page += t.lead;
    page += "</p>\n<h2 class=\"status-title\">";
    page += t.headline;
    page += "</h2>\n<p>";
    page += t.advice;
    page += "</p>\n<p class=\"hint\">You can close this browser tab.</p>\n</main>\n</body>\n</html>\n";
    return page;
}

}  // namespace orvane::auth
