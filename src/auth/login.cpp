/*
 * Carries a desktop login from opening the browser to the finished session. run_desktop_login puts
 * login_steps on a strand; the steps bind the loopback listener, build the redirect address from
 * the port it got, open the authorisation page and wait for the callback. The same redirect
 * address and the verifier then go to the account service with the code, and the browser is
 * answered once that exchange has ended. The listener has to be listening before the browser
 * opens, or a quick redirect would find nobody there.
 */
#include "auth/login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/callback.hpp"
#include "auth/pkce.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace orvane::auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* unfinished = "Unable to finish desktop login.";
constexpr const char* not_available = "desktop login is not available in this build";

std::string cause_of(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) return process::os_error_text(error.value());
    return error.message();
}

// No SO_REUSEPORT: a second login must not share the port with the first.
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const ProviderConfig& provider) {
    tcp::acceptor listener(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), provider.listener_port);
    boost::system::error_code error;
    // Each step runs only if those before it succeeded, so error keeps the first cause. The reuse
    // option belongs between open and bind: it needs an open socket and has to be in place when
    // the address is claimed.
    listener.open(endpoint.protocol(), error);
    if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(endpoint, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        // A fixed port can be taken by another program, so its number helps the user; a configured
        // 0 would say nothing.
        if (provider.provider == Provider::github)
            return fail("Unable to start GitHub login listener on port " + std::to_string(provider.listener_port) +
                        ": " + cause_of(error));
        return fail("Unable to start login listener: " + cause_of(error));
    }
    return listener;
}

Result<std::uint16_t> bound_port(const tcp::acceptor& listener) {
    boost::system::error_code error;
    // Asks the socket rather than the configuration: with a configured port of 0 the number is
    // known only after the bind.
    const auto endpoint = listener.local_endpoint(error);
    if (error) return fail("Unable to read login listener address: " + cause_of(error));
    return endpoint.port();
}

std::string exchange_body(const std::string& code, const std::string& redirect_uri, const std::string& verifier) {
    return json::dump(json::Json{{"code", code}, {"redirectUri", redirect_uri}, {"codeVerifier", verifier}});
}

// The service's `error` text when it gave one that says something.
std::string refusal_text(const std::string& body) {
    // Broken JSON, a non-object and a missing, non-text or blank member all fall back to the
    // general sentence. {"error":"Expired"} gives "Expired", while {"error":5} gives the fallback.
    auto parsed = json::parse_text(body);
    if (!parsed || !parsed->is_object()) return unfinished;
    auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_string()) return unfinished;
    const std::string text = error->get<std::string>();
    return text::is_blank(text) ? unfinished : text;
}

asio::awaitable<Result<DesktopAuthSession>> exchange_code(const LoginConfig& config, const ProviderConfig& provider,
                                                          const std::string& code, const std::string& redirect_uri,
                                                          const std::string& verifier) {
    net::HttpRequest request{.method = "POST",
                             .url = config.api_base + provider.exchange_path,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = exchange_body(code, redirect_uri, verifier),
                             .timeout = config.timings.exchange};
    auto pending = co_await net::send(std::move(request));
    if (!pending) co_return fail("Unable to finish desktop login: " + pending.error());
    // Read before the status is judged, because a refusal carries its reason in the body.
    auto body = co_await pending->read_body();
    if (!body) co_return fail("Unable to read desktop login response: " + body.error());
    const auto status = pending->status();
    if (status < 200 || status > 299) co_return fail(refusal_text(*body));
    auto session = read_desktop_auth_session(*body);
    if (!session) co_return fail("Invalid desktop login response: " + session.error());
    co_return std::move(session).value();
}

bool browser_gets_success(const Result<DesktopAuthSession>& session) {
    // session.ok() tells whether a session was read at all, session->ok is the service's own flag.
    // The first test has to come first, since a failed Result has no session to look into.
    return session.ok() && session->ok && !session->token.empty();
}

// Runs on a strand: the listener's, the connection's and the timers' steps
// never overlap.
asio::awaitable<Result<DesktopAuthSession>> login_steps(LoginConfig config, Provider which, BrowserOpener opener) {
    // Such a build sends nothing anywhere.
    if (config.api_base.empty() || origin_problem(config.api_base)) co_return fail(not_available);
    // Refers into this coroutine's own copy of config, so it stays valid across the suspensions
    // below.
    const ProviderConfig& provider = which == Provider::github ? config.github : config.google;
    auto executor = co_await asio::this_coro::executor;
    ORVANE_CO_TRY(listener, bind_listener(executor, provider));
    ORVANE_CO_TRY(port, bound_port(listener));

    // Names the numeric address the listener is bound to; "localhost" could lead the browser to
    // ::1, where nothing listens for it.
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";
    // Both values are fresh for each login. 24 bytes become 32 characters and 64 bytes become 86,
    // within the 43 to 128 that PKCE allows a verifier. The browser gets only the verifier's hash;
    // the verifier itself is sent with the exchange.
    const std::string state = random_url_token(24);
    const std::string verifier = random_url_token(64);
    const std::string challenge = code_challenge(verifier);

    auto opened = open_system_browser(opener, authorization_url(provider, redirect_uri, state, challenge));
    if (!opened) co_return opened.failure();

    auto callback = co_await wait_for_callback(std::move(listener), state, config.timings);
    if (!callback) co_return callback.failure();

    auto session = co_await exchange_code(config, provider, callback->code, redirect_uri, verifier);
    // Sent whatever the exchange gave, so the tab does not keep loading after a failure.
    co_await callback->browser->answer(browser_gets_success(session));
    co_return session;
}

}  // namespace

Status open_system_browser(const BrowserOpener& opener, const std::string& url) {
    auto opened = opener(url);
    if (!opened) return fail("Unable to open browser: " + opened.error());
    return success();
}

std::string authorization_url(const ProviderConfig& provider, const std::string& redirect_uri, const std::string& state,
                              const std::string& challenge) {
    std::vector<net::QueryPair> pairs;
    if (provider.provider == Provider::github) {
        // "S256" has to agree with code_challenge, which hashes the verifier with SHA-256; the
        // service's exchange depends on the two matching.
        pairs = {{"client_id", provider.client_id}, {"redirect_uri", redirect_uri},
                 {"scope", "user:email"},           {"state", state},
                 {"code_challenge", challenge},     {"code_challenge_method", "S256"},
                 {"prompt", "select_account"}};
    } else {
        pairs = {{"client_id", provider.client_id},
                 {"redirect_uri", redirect_uri},
                 {"response_type", "code"},
                 {"scope", "openid email profile"},
                 {"state", state},
                 {"code_challenge", challenge},
                 {"code_challenge_method", "S256"},
                 {"access_type", "offline"},
                 {"prompt", "select_account"}};
    }
    return provider.authorize_url + "?" + net::form_urlencode_pairs(pairs);
}

asio::awaitable<Result<DesktopAuthSession>> run_desktop_login(LoginConfig config, Provider provider,
                                                              BrowserOpener opener) {
    // The `||` races in the callback code start two operations and cancel one when the other ends;
    // on an executor with several threads their handlers could otherwise run at the same time.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // co_spawn hands back a default-constructed value first, which a Result has not.
    auto steps = [config = std::move(config), provider,
                  opener = std::move(opener)]() mutable -> asio::awaitable<std::optional<Result<DesktopAuthSession>>> {
        // Moves the captures into login_steps's parameters, which live in that coroutine's own
        // frame. steps can therefore be run only once.
        co_return co_await login_steps(std::move(config), provider, std::move(opener));
    };
    auto outcome = co_await asio::co_spawn(strand, std::move(steps), asio::use_awaitable);
    // The co_await rethrows an exception from the steps, so this line is reached only when the
    // optional holds a Result.
    co_return std::move(*outcome);
}

}  // namespace orvane::auth
