/*
 * Runs the GitHub and Google desktop login commands from start to finish against a scripted
 * browser and a test account service. A command opens an authorisation URL, the browser comes back
 * to the login's local listener, and the code it brings is exchanged at the service for a session.
 * A table takes both providers through the ways this can end, and single tests pin the exact URLs,
 * bodies and port handling. The visit and the service's answer have to be in place before a
 * command is called, and the browser has to be joined before its answers are read.
 */
#include <boost/asio/ip/tcp.hpp>

#include "auth/callback.hpp"
#include "tests/auth/login_rig.hpp"

namespace orvane::auth::testing {
namespace {

// Compared as text with a command's answer, so spacing, key order and the explicit nulls all
// count. Rows that leave exchange_answer empty and reach the exchange expect exactly this.
const char* const session_json =
    R"({"ok":true,"token":"desk-token-1","authenticated":true,"user":{"id":"u-1","email":"ada@example.com","name":null,"image":null},"plan":"pro","features":["voice","approvals"]})";

// The query is built by a function because the state does not exist until the login has made its
// URL. It is captured by value, as the Visit outlives this call, and the request goes out in one
// piece.
Visit redirect(std::function<std::string(const std::string& state)> query) {
    return Visit{
        [query](const std::string& state) { return std::vector<std::string>{callback_request(query(state))}; }};
}
// Ignores the state, for requests that are wrong whatever it is. An empty list gives a connection
// that sends nothing.
Visit raw_request(std::vector<std::string> pieces) {
    return Visit{[pieces](const std::string&) { return pieces; }};
}
// Encodes letters and digits too, which need no escaping, so a reader that compares before
// decoding would fail: "a" becomes "%61". The bytes are taken as unsigned to keep c >> 4 within 0
// to 15 for values above 127.
std::string percent_encode_all(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) out += {'%', hex[c >> 4], hex[c & 15]};
    return out;
}

constexpr const char* ok_page = "HTTP/1.1 200 OK\r\n";
constexpr const char* failure_page = "HTTP/1.1 400 Bad Request\r\n";
constexpr const char* no_answer = "";

// One row of the table, filled by position, so the order of the fields matters. Timings come last
// and have a default, which lets most rows leave them out.
struct LoginCase {
    const char* name;
    std::optional<Visit> visit;
    std::optional<testkit::Response> exchange_answer;  // none: the default session
    // Speaks of the command's answer, not of the page the browser got. The two differ for a
    // session with "ok":false, which the command hands over as a success while the browser sees
    // the failure page.
    bool succeeds;
    std::string result;  // the session JSON or the error
    const char* browser_answer;  // how the browser's request was answered
    std::optional<std::string> exchanged_code;  // none: no exchange took place
    Timings timings = generous_timings();
};

// The member pointer picks the one wait to shorten. The others stay generous, so a timeout in such
// a row comes from the wait under test and not from a slow machine.
Timings with_short(std::chrono::milliseconds Timings::*wait, std::chrono::milliseconds value) {
    Timings timings = generous_timings();
    timings.*wait = value;
    return timings;
}

std::vector<LoginCase> login_cases() {
    // The visit for rows about the exchange: its state matches, so the outcome depends on the
    // service's answer alone.
    auto good = redirect([](const std::string& s) { return "code=code-1&state=" + s; });
    // clang-format off
    return {
        {"wrong state", redirect([](const std::string&) { return "code=code-1&state=forged"; }), {}, false,
         "Login state did not match.", failure_page, {}},
        {"refused consent: state, no code", redirect([](const std::string& s) { return "error=access_denied&state=" + s; }),
         {}, false, "Login callback did not include a code.", failure_page, {}},
        {"favicon first", raw_request({"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}), {}, false,
         "Login state did not match.", failure_page, {}},
        {"another path with the right pairs", Visit{[](const std::string& s) {
             // Neither the method nor the path is checked: a POST to another path logs in as long
             // as its state and code are right.
             return std::vector<std::string>{"POST /elsewhere?state=" + s + "&code=code-1 HTTP/1.1\r\n\r\n"};
         }},
         {}, true, session_json, ok_page, "code-1"},
        {"two codes: the first counts", redirect([](const std::string& s) { return "code=first&code=second&state=" + s; }),
         {}, true, session_json, ok_page, "first"},
        {"percent-encoded state", redirect([](const std::string& s) { return "state=" + percent_encode_all(s) + "&code=c%2B1"; }),
         {}, true, session_json, ok_page, "c+1"},
        {"request line in two pieces", Visit{[](const std::string& s) {
             // The cut falls inside the key "state", so the login has to join what it reads up to
             // the end of the request line before it parses.
             return std::vector<std::string>{"GET /auth/callback?code=code-1&sta", "te=" + s + " HTTP/1.1\r\n\r\n"};
         }},
         {}, true, session_json, ok_page, "code-1"},
        {"silent connection", Visit{{}, true}, {}, false, "Unable to read login callback: timed out", no_answer, {},
         with_short(&Timings::request_read, 400ms)},
        {"empty connection", raw_request({}), {}, false, "Invalid login callback.", no_answer, {}},
        {"\"GET\" alone", raw_request({"GET\r\n"}), {}, false, "Invalid login callback.", no_answer, {}},
        {"unparsable target", raw_request({"GET :99999/auth/callback HTTP/1.1\r\n\r\n"}), {}, false, "Invalid login callback URL.",
         no_answer, {}},
        {"nobody comes back", std::nullopt, {}, false, "Login timed out.", no_answer, {},
         with_short(&Timings::connection_wait, 400ms)},
        {"ok false is handed over as it is",
         good, testkit::Response::json(200, R"({"ok":false,"token":"","authenticated":false,"features":[]})"), true,
         R"({"ok":false,"token":"","authenticated":false,"user":null,"plan":null,"features":[]})", failure_page, "code-1"},
        {"answer without features", good, testkit::Response::json(200, R"({"ok":true,"token":"t","authenticated":true})"),
         false, "Invalid desktop login response: missing field `features`", failure_page, "code-1"},
        {"a key given twice", good,
         testkit::Response::json(200, R"({"ok":true,"token":"a","token":"b","authenticated":true,"features":[]})"), false,
         "Invalid desktop login response: duplicate field `token`", failure_page, "code-1"},
        {"a number beyond a double's range", good,
         testkit::Response::json(200, R"({"ok":true,"token":"t","authenticated":true,"features":[],"plan":1e400})"),
         false, "Invalid desktop login response: a number is out of range", failure_page, "code-1"},
        {"a user without an id", good,
         testkit::Response::json(200, R"({"ok":true,"token":"t","authenticated":true,"features":[],"user":{"email":"e@x"}})"),
         true, R"({"ok":true,"token":"t","authenticated":true,"user":{"id":null,"email":"e@x","name":null,"image":null},"plan":null,"features":[]})",
         ok_page, "code-1"},
        {"401 with the service's error", good, testkit::Response::json(401, R"({"error":"This account is suspended."})"),
         false, "This account is suspended.", failure_page, "code-1"},
        {"401 with a blank error", good, testkit::Response::json(401, R"({"error":"  "})"), false,
         "Unable to finish desktop login.", failure_page, "code-1"},
        {"502 with an HTML body", good, testkit::Response::bytes(502, "text/html", "<html>Bad gateway</html>"), false,
         "Unable to finish desktop login.", failure_page, "code-1"},
        {"the service stalls", good, testkit::Response{.fault = testkit::Fault::never_answer}, false,
         "Unable to finish desktop login: timed out", failure_page, "code-1", with_short(&Timings::exchange, 400ms)},
    };
    // clang-format on
}

// Tells a closed listener from an open one by connecting to it. A connection that succeeds, or
// fails for another reason than refusal, gives false.
bool port_refuses(std::uint16_t port) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return error == boost::asio::error::connection_refused;
}

// Takes the port from the redirect_uri inside the authorisation URL, so it works for GitHub's
// fixed 42817 as well as for a Google port that is not known beforehand.
std::uint16_t redirect_port(const std::string& authorize_url) {
    return net::Url::parse(query_value(authorize_url, "redirect_uri").value())->port_or_default();
}

// GoogleTest finds this through the namespace of LoginCase, so it has to stay there. Without it a
// failing row would be shown as raw bytes.
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginTable : public LoginCommands, public ::testing::WithParamInterface<std::tuple<LoginCase, Provider>> {};

TEST_P(LoginTable, AnswersTheBrowserAndThePage) {
    const auto& [c, provider] = GetParam();
    LoginConfig config = login_config();
    config.timings = c.timings;
    // The timings travel in the configuration, so the dispatcher is started anew for each row.
    start_dispatcher(config);
    browser().visit = c.visit;
    if (c.exchange_answer) service.answer = *c.exchange_answer;

    const char* command = provider == Provider::github ? "start_github_desktop_login" : "start_google_desktop_login";
    const auto answer = call(command);
    // The answers are complete once the browser's side has finished, which may be after the
    // command has answered.
    browser().join();
    EXPECT_EQ(answer.ok, c.succeeds) << answer.text;
    EXPECT_EQ(answer.text, c.result);

    const auto answers = browser().answers();
    if (c.visit) {
        // A connection closed without a response still counts as one answer, so rows such as
        // "silent connection" expect one here as well.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].substr(0, std::string(c.browser_answer).size()), c.browser_answer) << answers[0];
        // The friendly page needs both a command that succeeds and a 200 status. The row with
        // "ok":false has the first without the second, so "Try signing in again" is expected
        // there.
        if (*c.browser_answer)
            EXPECT_NE(answers[0].find(c.succeeds && std::string(c.browser_answer) == ok_page ? "You're signed in"
                                                                                             : "Try signing in again"),
                      std::string::npos);
    }

    const auto exchanges = service.server.requests();
    if (c.exchanged_code) {
        ASSERT_EQ(exchanges.size(), 1u);
        auto body = json::Value::parse(exchanges[0].body);
        // This is the decoded code: "c%2B1" in the callback has to reach the service as "c+1".
        EXPECT_EQ(body["code"], *c.exchanged_code);
    } else {
        EXPECT_TRUE(exchanges.empty());
    }
    // The listener is gone whatever happened.
    ASSERT_EQ(browser().urls().size(), 1u);
    // A GitHub listener left open would also make the following GitHub rows fail, as they all bind
    // the same port.
    EXPECT_TRUE(port_refuses(redirect_port(browser().urls()[0])));
}

// Each of the 21 rows runs once per provider, which makes 42 tests.
INSTANTIATE_TEST_SUITE_P(Cases, LoginTable,
                         ::testing::Combine(::testing::ValuesIn(login_cases()),
                                            ::testing::Values(Provider::github, Provider::google)),
                         [](const auto& info) {
                             std::string name = std::get<1>(info.param) == Provider::github ? "GitHub_" : "Google_";
                             // Test names may hold letters, digits and underscores, so other
                             // characters are replaced: the row "\"GET\" alone" becomes
                             // GitHub__GET__alone. Two rows that differ in punctuation alone would
                             // get the same name, which GoogleTest refuses.
                             for (char ch : std::string(std::get<0>(info.param).name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The exact authorisation request, exchange body and page, provider by provider.
TEST_F(LoginCommands, GitHubLoginSendsItsQueryInOrderAndExchangesWithTheVerifier) {
    browser().visit = redirect([](const std::string& s) { return "code=gh-code&state=" + s; });
    const auto answer = call("start_github_desktop_login");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, session_json);

    const std::string url = browser().urls().at(0);
    const std::string state = query_value(url, "state").value();
    const std::string challenge = query_value(url, "code_challenge").value();
    // The lengths follow from unpadded base64url, six bits to a character: 24 random bytes give 32
    // characters, the 32 bytes of a SHA-256 hash give 43, and the 64 bytes behind the verifier
    // below give 86.
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(challenge.size(), 43u);
    // Comparing the whole URL pins the order of the parameters. State and challenge can be put in
    // as they are, because their alphabet needs no percent-encoding.
    EXPECT_EQ(url,
              "https://github.com/login/oauth/authorize?client_id=Iv1.0123456789abcdef"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A42817%2Fauth%2Fcallback&scope=user%3Aemail&state=" +
                  state + "&code_challenge=" + challenge + "&code_challenge_method=S256&prompt=select_account");

    const auto exchange = service.server.requests().at(0);
    EXPECT_EQ(exchange.path(), "/account/desktop/github");
    EXPECT_EQ(exchange.header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(exchange.header("Cookie"));
    EXPECT_FALSE(exchange.header("Authorization"));
    const auto body = json::Value::parse(exchange.body);
    const std::string verifier = body.at("codeVerifier").get<std::string>();
    EXPECT_EQ(verifier.size(), 86u);
    // Compared as text, not as parsed JSON, to pin the order of the keys and the absence of
    // others.
    EXPECT_EQ(exchange.body,
              R"({"code":"gh-code","redirectUri":"http://127.0.0.1:42817/auth/callback","codeVerifier":")" + verifier +
                  "\"}");
    browser().join();
    EXPECT_EQ(browser().answers().at(0), callback_response(true));
}

TEST_F(LoginCommands, GoogleLoginUsesAPortOfTheSystemsChoice) {
    // State before code and an additional pair are both harmless, since the callback's values are
    // looked up by key.
    browser().visit = redirect([](const std::string& s) { return "state=" + s + "&code=g-code&scope=email"; });
    const auto answer = call("start_google_desktop_login");
    ASSERT_TRUE(answer.ok) << answer.text;

    const std::string url = browser().urls().at(0);
    const std::uint16_t port = redirect_port(url);
    EXPECT_NE(port, github_listener_port);
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";
    EXPECT_EQ(url,
              "https://accounts.google.com/o/oauth2/v2/auth?client_id="
              "1234567890123-abcdefghijklmnopqrstuvwxyz012345.apps.example.com&redirect_uri=" +
                  net::form_urlencode(redirect_uri) + "&response_type=code&scope=openid+email+profile&state=" +
                  query_value(url, "state").value() + "&code_challenge=" + query_value(url, "code_challenge").value() +
                  "&code_challenge_method=S256&access_type=offline&prompt=select_account");
    const auto exchange = service.server.requests().at(0);
    EXPECT_EQ(exchange.path(), "/account/desktop/google");
    // The exchange has to name the same redirect URI as the authorisation request, here with the
    // port chosen for this login and without the URL's encoding.
    EXPECT_EQ(json::Value::parse(exchange.body).at("redirectUri"), redirect_uri);
}

TEST_F(LoginCommands, EachLoginMakesFreshValues) {
    // One visit serves both logins, because the function is handed the state of the login it
    // answers.
    browser().visit = redirect([](const std::string& s) { return "code=a&state=" + s; });
    ASSERT_TRUE(call("start_google_desktop_login").ok);
    ASSERT_TRUE(call("start_google_desktop_login").ok);
    const auto urls = browser().urls();
    EXPECT_NE(query_value(urls[0], "state"), query_value(urls[1], "state"));
    EXPECT_NE(query_value(urls[0], "code_challenge"), query_value(urls[1], "code_challenge"));
}

TEST_F(LoginCommands, ASecondGitHubLoginFindsThePortTakenWhileTheFirstWaits) {
    // The first login's browser comes back only after the second has failed.
    std::atomic<bool> second_done{false};
    browser().visit = redirect([](const std::string& s) { return "code=first&state=" + s; });
    // Holds the first browser back on its own thread while this thread runs the second login. The
    // flag is atomic because both threads use it.
    browser().visit->before_connect = [&] {
        while (!second_done) std::this_thread::sleep_for(10ms);
    };
    std::optional<orvane::testing::Answer> first;
    // Dispatched directly, since call() returns with the answer and the first login cannot have
    // one before the second has failed. The callback fires while the main context is iterated
    // below.
    dispatcher->dispatch("start_github_desktop_login", json::Value::object(), [&](CommandResult result) {
        first = result.ok() ? orvane::testing::Answer{true, result.value().text}
                            : orvane::testing::Answer{false, result.error()};
    });
    while (browser().urls().empty()) g_main_context_iteration(nullptr, FALSE);
    // Cleared once the first URL has been opened, so the first login keeps its visitor and the
    // second has none.
    browser().visit.reset();
    const auto second = call("start_github_desktop_login");
    second_done = true;
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.text, "Unable to start GitHub login listener on port 42817: Address already in use (os error 98)");
    // The iterations do not block, so the loop polls; the deadline turns a login that never
    // answers into a failed test instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!first && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ok) << first->text;
    // The second login failed at its listener, before it came to open a browser.
    EXPECT_EQ(browser().urls().size(), 1u);

    // And the port is free for the next one.
    browser().visit = redirect([](const std::string& s) { return "code=third&state=" + s; });
    // Succeeds only if the first login has given up its listener, as the port is the same.
    EXPECT_TRUE(call("start_github_desktop_login").ok);
}

TEST_F(LoginCommands, ABrowserThatCannotBeOpenedEndsTheLoginWithGiosWords) {
    // The listener is already open when the browser is started, so this failure has to close it
    // again, which the port check confirms.
    browser().refuse_with = "Failed to execute child process “nowhere” (No such file or directory)";
    const auto answer = call("start_github_desktop_login");
    EXPECT_EQ(answer.text,
              "Unable to open browser: Failed to execute child process “nowhere” (No such file or directory)");
    EXPECT_TRUE(port_refuses(github_listener_port));
}

TEST_F(LoginCommands, ABuildWithoutAUsableAccountServiceSendsNothing) {
    // Plain HTTP to another machine and a scheme other than HTTP are refused by the same rule that
    // the AccountServiceOrigin test spells out.
    for (const std::string base : {"", "http://accounts.example.com", "ftp://127.0.0.1"}) {
        start_dispatcher([&] {
            auto config = login_config();
            config.api_base = base;
            return config;
        }());
        for (const char* command : {"start_github_desktop_login", "start_google_desktop_login"})
            EXPECT_EQ(call(command).text, "desktop login is not available in this build") << base;
    }
    // The refusal comes before any browser is opened, so the user is not sent to a consent page
    // whose code could not be exchanged.
    EXPECT_TRUE(browser().urls().empty());
    EXPECT_TRUE(service.server.requests().empty());
}

}  // namespace
}  // namespace orvane::auth::testing
