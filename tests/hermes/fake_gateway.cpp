/*
 * Serves HTTP on loopback with one accepting thread and one further thread for each connection,
 * which handles a single request. A turn is recorded, answered and, if its signature verifies,
 * followed by the scripted replies, posted from that same thread to the callback URL found in the
 * turn. The mutex guards the recordings and the lists of sockets and workers that these threads
 * share with the test. Shutdown has a fixed order: stop accepting, end the open sockets, then join
 * the workers.
 */
#include "tests/hermes/fake_gateway.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "hermes/hmac.hpp"
#include "lib/json.hpp"
#include "net/url.hpp"

namespace orvane::hermes::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, because an empty string is found at every
// position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

http::response<http::string_body> make_answer(unsigned status, std::string content_type, std::string body) {
    http::response<http::string_body> answer{static_cast<http::status>(status), 11};
    answer.set(http::field::content_type, content_type);
    answer.body() = std::move(body);
    answer.keep_alive(false);
    // Derives Content-Length from the body, so it has to come after the body is set.
    answer.prepare_payload();
    return answer;
}

constexpr const char* dashboard_page =
    "<!DOCTYPE html><html><head><title>Hermes Agent - Dashboard</title></head>"
    "<body><script>window.__HERMES_SESSION_TOKEN__='x'</script></body></html>";

}  // namespace

FakeGateway::FakeGateway(FakeGatewayOptions options)
    : options_(std::move(options)),
      acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), options_.port)) {
    // With port 0 the system picks a free port, so the real number is read back here. The
    // accepting thread starts last, when port_ and the other members are ready for it.
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { accept_loop(); });
}

FakeGateway::~FakeGateway() {
    // Set before the waking connection is made, so the accept loop sees the flag and returns
    // instead of serving that connection.
    stopping_ = true;
    boost::system::error_code ignored;
    // A blocked accept does not notice the acceptor closing; a connection wakes it.
    port_accepts(port_);
    // After this join no new sockets or workers can be added, which is why the workers can later
    // be joined without the lock.
    acceptor_thread_.join();
    acceptor_.close(ignored);
    {
        // The lock is released before the workers are joined: a worker may still need it to record
        // a turn or a reply status, and holding it would block both sides. Shutting a socket down
        // ends a read that its worker is blocked in.
        std::lock_guard lock(mutex_);
        for (auto& socket : sockets_) {
            socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    for (auto& worker : workers_) worker.join();
}

std::vector<RecordedTurn> FakeGateway::turns() {
    std::lock_guard lock(mutex_);
    return turns_;
}

std::vector<unsigned> FakeGateway::reply_statuses() {
    std::lock_guard lock(mutex_);
    return reply_statuses_;
}

void FakeGateway::accept_loop() {
    while (!stopping_) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code error;
        acceptor_.accept(*socket, error);
        if (error || stopping_) return;
        // Socket and worker are added under one lock. The socket is shared by the worker and the
        // list, so the destructor can still reach it while it is being served.
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        workers_.emplace_back([this, socket] { serve(socket); });
    }
}

void FakeGateway::serve(std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code error;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // This applies before any request is read, so a silent gateway leaves turns unanswered as well
    // as health checks.
    if (options_.health == HealthMode::silent) {
        // Takes the connection and never answers: read until the peer or the
        // destructor ends it.
        char scratch[1024];
        while (!error) socket->read_some(boost::asio::buffer(scratch), error);
        return;
    }
    // A peer that connects and closes without a request, as port_accepts() does, ends here and
    // leaves no record.
    http::read(*socket, buffer, request, error);
    if (error) return;
    const std::string target(request.target());
    if (target == "/health") {
        ++health_requests_;
        auto answer = options_.health == HealthMode::dashboard ? make_answer(200, "text/html", dashboard_page)
                      : options_.health == HealthMode::unavailable
                          ? make_answer(503, "text/plain", "gateway is starting")
                          : make_answer(200, "application/json", R"({"status":"ok","platform":"webhook"})");
        http::write(*socket, answer, error);
        return;
    }
    // The route may follow a path prefix: "/base/webhooks/x" is taken just like "/webhooks/x".
    if (request.method() != http::verb::post || target.find("/webhooks/") == std::string::npos) {
        auto answer = make_answer(404, "text/plain", "not found");
        http::write(*socket, answer, error);
        return;
    }
    RecordedTurn turn;
    turn.method = std::string(request.method_string());
    turn.target = target;
    for (const auto& field : request) turn.headers.emplace_back(field.name_string(), field.value());
    turn.body = request.body();
    // A missing header counts as an invalid signature without calling the verifier.
    const auto signature = request.find("X-Hub-Signature-256");
    turn.signature_valid =
        signature != request.end() &&
        hmac::verify_webhook_signature(options_.subscription_secret, turn.body, std::string(signature->value())).ok();
    {
        // Turns with a bad signature are recorded too, and before the answer goes out, so a client
        // that has its answer will find the turn in turns().
        std::lock_guard lock(mutex_);
        turns_.push_back(turn);
    }
    auto answer = turn.signature_valid ? make_answer(options_.turn_status, "application/json", options_.turn_answer)
                                       : make_answer(401, "text/plain", "invalid signature");
    http::write(*socket, answer, error);
    socket->shutdown(tcp::socket::shutdown_both, error);
    // The signature alone decides this, not turn_status: a correctly signed turn answered with 500
    // still gets its replies.
    if (turn.signature_valid) post_replies(turn.body);
}

void FakeGateway::post_replies(const std::string& turn_body) {
    const auto turn = json::Value::parse(turn_body, nullptr, false);
    if (turn.is_discarded()) return;
    const auto& callback = turn["meta"]["callback_url"];
    if (!callback.is_string()) return;
    auto url = net::Url::parse(callback.get<std::string>());
    if (!url.ok()) return;
    const std::string turn_id = turn.value("turn_id", "");
    for (const auto& script : options_.replies) {
        const std::string body = replace_all(script, "{turn_id}", turn_id);
        // Each post waits for its answer before the next one starts, so the statuses of one turn
        // follow the script order. The body is signed after the turn id is filled in, since the
        // signature must cover the bytes actually sent.
        const auto answer =
            http_exchange(url->port_or_default(), "POST", url->target(),
                          {{"Content-Type", "application/json"},
                           {"x-webhook-signature", hmac::sign_webhook_body(options_.reply_secret, body)}},
                          body);
        std::lock_guard lock(mutex_);
        reply_statuses_.push_back(answer.status);
    }
}

}  // namespace orvane::hermes::testing
