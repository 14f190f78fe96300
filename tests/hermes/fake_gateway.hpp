#pragma once
// A stand-in for the agent's gateway on 127.0.0.1: answers /health (as the
// webhook gateway, or as the agent's HTML dashboard), takes signed turns on
// /webhooks/<route>, records them, and then posts its scripted replies to the
// turn's callback URL, signed with the reply secret, the way the agent does.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/hermes/http_helpers.hpp"

namespace orvane::hermes::testing {

struct RecordedTurn {
    std::string method;
    std::string target;
    HeaderList headers;  // as received, in order
    std::string body;
    bool signature_valid = false;
};

// unavailable: /health answers 503 with a short text.
enum class HealthMode { webhook, dashboard, silent, unavailable };

struct FakeGatewayOptions {
    std::string subscription_secret = "subscription-secret";
    std::string reply_secret = "reply-secret";
    HealthMode health = HealthMode::webhook;
    unsigned turn_status = 202;
    std::string turn_answer = R"({"status":"accepted"})";
    // Reply bodies posted in order after each accepted turn; "{turn_id}" is
    // replaced by the turn's id.
    std::vector<std::string> replies;
    std::uint16_t port = 0;
};

class FakeGateway {
public:
    explicit FakeGateway(FakeGatewayOptions options);
    ~FakeGateway();

    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<RecordedTurn> turns();
    // The callback server's status for each reply posted, in order.
    std::vector<unsigned> reply_statuses();
    int health_requests() const { return health_requests_.load(); }

private:
    void accept_loop();
    void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
    void post_replies(const std::string& turn_body);

    FakeGatewayOptions options_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> health_requests_{0};
    std::mutex mutex_;
    std::vector<RecordedTurn> turns_;
    std::vector<unsigned> reply_statuses_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> workers_;
    std::thread acceptor_thread_;
};

}  // namespace orvane::hermes::testing
