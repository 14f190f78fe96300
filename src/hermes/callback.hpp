#pragma once
// The receiving end of the agent's replies: a loopback HTTP server started on
// demand, the store of the newest replies, and the events that carry each
// accepted reply to the page.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.hpp"
#include "hermes/reply.hpp"
#include "lib/app.hpp"
#include "lib/guarded.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::hermes::callback {

using net::server::HttpRequest;
using net::server::HttpResponse;
using net::server::RequestHandler;
using net::server::ServerControl;
using net::server::ServerLimits;

constexpr std::uint16_t default_callback_port = 8645;
constexpr std::size_t reply_store_capacity = 20;
constexpr std::string_view signature_header = "x-webhook-signature";

struct CallbackServerInfo {
    std::string host;
    std::uint16_t port = 0;
    std::string health_url;
    std::string reply_url;
    friend bool operator==(const CallbackServerInfo&, const CallbackServerInfo&) = default;
};

CallbackServerInfo server_info(std::uint16_t port);
json::Json to_json(const CallbackServerInfo& info);

// A stored reply as the page reads it: its JSON, written once when it is
// stored and shared by every read after, so a poll of the store costs the
// same whatever the replies' size.
using StoredReply = std::shared_ptr<const std::string>;
StoredReply stored_form(const HermesReply& reply);

using ReplyStore = Guarded<std::deque<StoredReply>>;

// Keeps the newest replies, dropping the oldest beyond the capacity.
Status store_reply(ReplyStore& store, StoredReply reply);

// The stored replies as one JSON list, oldest first.
json::RawJson replies_json(const std::vector<StoredReply>& replies);

// A one-shot stop signal: sent at most once, by send() or when the sender
// goes away without sending.
class ShutdownSender {
public:
    explicit ShutdownSender(ServerControl control) : control_(std::move(control)) {}
    ShutdownSender(ShutdownSender&& other) noexcept : control_(std::exchange(other.control_, std::nullopt)) {}
    ShutdownSender& operator=(ShutdownSender&& other) noexcept;
    ShutdownSender(const ShutdownSender&) = delete;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ~ShutdownSender() { send(); }
    void send();

private:
    std::optional<ServerControl> control_;
};

// The running server as the state knows it; dropping it stops the server.
struct CallbackServerHandle {
    std::optional<ShutdownSender> shutdown;
    std::string reply_secret;
    std::uint16_t port = 0;
};

// The bytes of reply events emitted and not yet passed by the main thread,
// which delivers them to the page. A burst of large replies would otherwise
// queue a copy of every one of them there.
class QueuedEventBudget {
public:
    explicit QueuedEventBudget(std::size_t limit = ServerLimits{}.bodies_in_flight_limit) : limit_(limit) {}
    // False, taking nothing, when `bytes` more would overrun the limit.
    bool take(std::size_t bytes);
    void give_back(std::size_t bytes);
    std::size_t queued() const;

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t queued_ = 0;
};

struct CallbackServerState {
    // Shared with the running server's handlers, so it outlives any one server.
    std::shared_ptr<ReplyStore> replies =
        std::make_shared<ReplyStore>("callback replies lock poisoned", std::deque<StoredReply>{});
    // Events outlive the server that emitted them, so the budget is the state's.
    std::shared_ptr<QueuedEventBudget> queued_events = std::make_shared<QueuedEventBudget>();
    Guarded<std::optional<CallbackServerHandle>> server{"callback server state lock poisoned"};
};

// What every request handler of one server works with.
struct CallbackAppState {
    AppHandle& app;
    std::string reply_secret;
    std::shared_ptr<ReplyStore> replies;
    std::shared_ptr<QueuedEventBudget> queued_events = std::make_shared<QueuedEventBudget>();
};

// Routes one request: GET /health, POST /reply, and the standard refusals.
HttpResponse handle_callback_request(const CallbackAppState& state, const HttpRequest& request);

// The value of the first header of that name, or the 400 refusal's text.
Result<std::string> required_header(const HttpRequest& request, std::string_view name);

// Gives the info of a running server with this (trimmed) secret; a server
// with another secret is told to stop and gives none.
Result<std::optional<CallbackServerInfo>> existing_server_info_for_secret(CallbackServerState& state,
                                                                          std::string_view secret);

// Listens on 127.0.0.1 at the first free port of ten from `first_port`.
Result<boost::asio::ip::tcp::acceptor> bind_callback_listener(boost::asio::io_context& io, std::uint16_t first_port);

// Reuses, replaces or starts the server in one step under the slot's lock,
// so concurrent starts and stops leave the last start's server running and
// every answer names a server that is listening.
Result<CallbackServerInfo> start_callback_server(AppHandle& app, CallbackServerState& state,
                                                 std::string_view reply_secret,
                                                 std::optional<std::uint16_t> preferred_port);
// Stops the server and gives the memory its requests took back to the system.
Result<bool> stop_callback_server(CallbackServerState& state);
Result<std::optional<CallbackServerInfo>> get_callback_server_status(CallbackServerState& state);
// Shares the stored replies, taken under the store's lock.
Result<std::vector<StoredReply>> get_callback_replies(CallbackServerState& state);
// Empties the store and gives the memory of the replies back to the system.
Status clear_callback_replies(CallbackServerState& state);

}  // namespace orvane::hermes::callback
