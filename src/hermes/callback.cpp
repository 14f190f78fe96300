/*
 * Accepts signed replies over loopback HTTP, keeps the recent ones and announces them to the page.
 * A request is routed by path and method; a reply then passes the signature check, parsing and the
 * lookup of its kind before it is stored or emitted. One optional handle under a lock stands for
 * the running server, and starting, reusing and stopping all work by filling or emptying that
 * slot. The reply store and the event budget are shared pointers, so handlers of a server that is
 * shutting down can still use them. Large memory is released outside the locks.
 */
#include "hermes/callback.hpp"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/http/field.hpp>

#include "hermes/hmac.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace orvane::hermes::callback {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

CallbackServerInfo server_info(std::uint16_t port) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    return CallbackServerInfo{"127.0.0.1", port, origin + "/health", origin + "/reply"};
}

json::Json to_json(const CallbackServerInfo& info) {
    return json::Json{
        {"host", info.host},
        {"port", info.port},
        {"healthUrl", info.health_url},
        {"replyUrl", info.reply_url},
    };
}

StoredReply stored_form(const HermesReply& reply) {
    return std::make_shared<const std::string>(json::dump(to_json(reply)));
}

Status store_reply(ReplyStore& store, StoredReply reply) {
    StoredReply dropped;
    {
        ORVANE_TRY(replies, store.lock());
        // At the capacity of 20, the 21st reply pushes out the first and the size stays 20. The
        // pointer is moved into `dropped`, which was declared outside the block so that it
        // outlives the lock.
        if (replies->size() >= reply_store_capacity) {
            dropped = std::move(replies->front());
            replies->pop_front();
        }
        replies->push_back(std::move(reply));
    }
    // The oldest reply is freed here, after the lock, unless a read still shares it.
    return success();
}

json::RawJson replies_json(const std::vector<StoredReply>& replies) {
    // Two brackets plus one byte per reply, which covers the commas with one to spare. Three
    // replies of 10 bytes reserve 2 + 3 + 30 = 35 and fill 34; an empty list yields `[]`.
    std::size_t size = 2 + replies.size();
    for (const auto& reply : replies) size += reply->size();
    json::RawJson list;
    list.text.reserve(size);
    list.text += '[';
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (i > 0) list.text += ',';
        // Each stored reply is already serialized JSON, so it is joined in as it stands, without
        // being parsed or escaped again.
        list.text += *replies[i];
    }
    list.text += ']';
    return list;
}

bool QueuedEventBudget::take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // Written as a subtraction because `queued_ + bytes` could wrap for a huge size. It cannot go
    // below zero, since `queued_` never exceeds `limit_`: with a limit of 100 and 70 queued, 30 is
    // taken and 31 is refused.
    if (bytes > limit_ - queued_) return false;
    queued_ += bytes;
    return true;
}

void QueuedEventBudget::give_back(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // Clamped so that giving back more than is queued ends at zero; the unsigned counter would
    // otherwise wrap and block every later event.
    queued_ -= std::min(bytes, queued_);
}

std::size_t QueuedEventBudget::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        // The signal held so far is sent before it is overwritten, or its server would be left
        // with nobody to stop it. Emptying `other` keeps its destructor from stopping the server
        // that was just handed over.
        send();
        control_ = std::exchange(other.control_, std::nullopt);
    }
    return *this;
}

void ShutdownSender::send() {
    // The control is taken out before it is used, so a second call, or the destructor after an
    // explicit send, finds nothing and does nothing.
    if (auto control = std::exchange(control_, std::nullopt)) control->stop();
}

namespace {

HttpResponse make_response(const HttpRequest& request, http::status status) {
    HttpResponse response{status, request.version()};
    response.keep_alive(request.keep_alive());
    return response;
}

HttpResponse text_response(const HttpRequest& request, http::status status, std::string body) {
    HttpResponse response = make_response(request, status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    // Has to follow the body, because it derives the Content-Length header from the body's size.
    response.prepare_payload();
    return response;
}

HttpResponse health_response(const HttpRequest& request) {
    HttpResponse response = make_response(request, http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"status":"ok"})";
    response.prepare_payload();
    return response;
}

HttpResponse no_content(const HttpRequest& request) {
    HttpResponse response = make_response(request, http::status::no_content);
    response.prepare_payload();
    return response;
}

HttpResponse method_not_allowed(const HttpRequest& request, std::string_view allowed) {
    HttpResponse response = text_response(request, http::status::method_not_allowed, "method not allowed");
    // Adding a header after the payload was prepared is fine, since the body and its length stay
    // the same.
    response.set(http::field::allow, allowed);
    return response;
}

// Which event carries a reply of this kind, and whether it is kept.
struct KindRoute {
    std::string_view kind;
    std::string_view event;
    bool stored;
};

// The three preview kinds share one event and are not stored, so pieces of a stream cannot push
// finished replies out of the small store.
constexpr KindRoute kind_routes[] = {
    {"final", "agent.reply", true},   {"status", "agent.status", true},  {"error", "session.error", true},
    {"delta", "agent.stream", false}, {"stream", "agent.stream", false}, {"partial", "agent.stream", false},
};

// Matches exactly, so "Final" finds nothing. The pointer refers to the static table and stays
// valid for the whole run; null means the kind is unknown.
const KindRoute* route_for_kind(std::string_view kind) {
    for (const auto& route : kind_routes)
        if (route.kind == kind) return &route;
    return nullptr;
}

bool is_visible_header_text(std::string_view value) {
    // Read as unsigned char so that bytes from 128 up compare as large numbers, not negative ones.
    // They are refused, as are control characters other than the tab.
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

// The sinks queue each event to the main thread; a marker queued right
// behind it gives its bytes back once the main thread has passed it. Past
// the budget the event is dropped like a failed emission: an accepted reply
// is still stored and answered, and the page's poll of the store finds it;
// a dropped stream piece is only a preview of the final reply.
void emit_within_budget(const CallbackAppState& state, std::string_view event, std::string payload) {
    // The size is taken before the payload is moved away, because the marker must return exactly
    // what was taken.
    const std::size_t bytes = payload.size();
    // A copy of the shared pointer goes into the marker, which may run after this request's server
    // and its state are gone.
    auto budget = state.queued_events;
    if (!budget->take(bytes)) return;
    state.app.emit_raw(event, std::move(payload));
    state.app.post_to_main([budget, bytes] { budget->give_back(bytes); });
}

// Each check has its own status: 400 for a missing or unprintable signature header, 401 for a
// signature that does not match, 400 for a body that does not parse or a kind that is unknown, and
// 500 when the store cannot be locked. The signature covers the raw body, so it is checked before
// anything is parsed.
HttpResponse accept_reply(const CallbackAppState& state, const HttpRequest& request) {
    const std::string& body = request.body();
    auto signature = required_header(request, signature_header);
    if (!signature.ok()) return text_response(request, http::status::bad_request, signature.error());
    if (auto verified = hmac::verify_webhook_signature(state.reply_secret, body, signature.value()); !verified.ok())
        return text_response(request, http::status::unauthorized, verified.error());
    auto reply = parse_hermes_reply(body);
    if (!reply.ok()) return text_response(request, http::status::bad_request, reply.error());

    const KindRoute* route = route_for_kind(reply->kind);
    if (!route) return text_response(request, http::status::bad_request, "unknown reply kind");
    // The reply is serialized once: the store shares this string and the event gets a copy of it.
    StoredReply written = stored_form(reply.value());
    if (route->stored) {
        // Stored before it is emitted, so the reply is already in the store when the page hears of
        // it. A failure here also ends the request without an event.
        if (auto stored = store_reply(*state.replies, written); !stored.ok())
            return text_response(request, http::status::internal_server_error, stored.error());
    }
    emit_within_budget(state, route->event, *written);
    return no_content(request);
}

std::string_view request_path(const HttpRequest& request) {
    // The view points into the request and must not outlive it. "/health?x=1" gives "/health";
    // without a '?' the search returns npos and the whole target is kept.
    std::string_view target = request.target();
    return target.substr(0, target.find('?'));
}

}  // namespace

Result<std::string> required_header(const HttpRequest& request, std::string_view name) {
    // Beast compares field names without regard to case, so "X-Webhook-Signature" is found by the
    // lower-case name.
    auto it = request.find(name);
    if (it == request.end()) return fail("missing " + std::string(name));
    std::string_view value = it->value();
    if (!is_visible_header_text(value)) return fail(std::string(name) + " must be valid utf-8");
    return std::string(value);
}

HttpResponse handle_callback_request(const CallbackAppState& state, const HttpRequest& request) {
    // Paths are compared exactly, so "/reply/" is answered with 404. The path is settled before
    // the method, which is why a wrong method on a known path gets 405.
    const std::string_view path = request_path(request);
    if (path == "/health") {
        if (request.method() != http::verb::get) return method_not_allowed(request, "GET");
        return health_response(request);
    }
    if (path == "/reply") {
        if (request.method() != http::verb::post) return method_not_allowed(request, "POST");
        return accept_reply(state, request);
    }
    return text_response(request, http::status::not_found, "not found");
}

namespace {

using ServerSlot = std::optional<CallbackServerHandle>;

// Call it only with the slot's lock held. Afterwards either the slot holds a server with this
// secret and its info is returned, or the slot is empty.
std::optional<CallbackServerInfo> reuse_or_drop(ServerSlot& slot, std::string_view secret) {
    if (!slot.has_value()) return std::nullopt;
    if (slot->reply_secret == secret) return server_info(slot->port);
    // Dropping the handle tells the old server to stop; it never waits.
    slot.reset();
    return std::nullopt;
}

}  // namespace

Result<std::optional<CallbackServerInfo>> existing_server_info_for_secret(CallbackServerState& state,
                                                                          std::string_view secret) {
    ORVANE_TRY(slot, state.server.lock());
    return reuse_or_drop(*slot, secret);
}

namespace {

std::optional<tcp::acceptor> try_listen(boost::asio::io_context& io, std::uint16_t port) {
    boost::system::error_code error;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), error);
    // Lets a port be bound again while connections of an earlier server are still winding down.
    // Each step runs only if the one before it succeeded, so `error` keeps the first failure.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(tcp::socket::max_listen_connections, error);
    if (error) return std::nullopt;
    return acceptor;
}

}  // namespace

Result<tcp::acceptor> bind_callback_listener(boost::asio::io_context& io, std::uint16_t first_port) {
    constexpr unsigned attempts = 10;
    for (unsigned offset = 0; offset < attempts; ++offset) {
        // Computed in a wider type so that it cannot wrap round to low ports: from 65530 the ports
        // up to 65535 are tried, and the seventh attempt, 65536, ends the search.
        const unsigned port = unsigned{first_port} + offset;
        if (port > 65535) return fail("callback port range overflowed");
        if (auto acceptor = try_listen(io, static_cast<std::uint16_t>(port))) return std::move(*acceptor);
    }
    return fail("failed to bind callback server on 127.0.0.1:" + std::to_string(first_port) + "-" +
                std::to_string(unsigned{first_port} + attempts - 1));
}

namespace {

// Asks the socket instead of trusting the requested number: the search may have moved on to a
// later port, and for port 0 the system picks one.
Result<std::uint16_t> listener_port(tcp::acceptor& acceptor) {
    boost::system::error_code error;
    const auto local = acceptor.local_endpoint(error);
    if (!error) return local.port();
    acceptor.close(error);
    return fail("failed to read callback listener address: " + error.message());
}

ShutdownSender serve_replies(AppHandle& app, CallbackServerState& state, tcp::acceptor acceptor,
                             const std::string& secret) {
    // The handler keeps its own copy of this state: the secret and the shared pointers are copied,
    // but `app` remains a reference, so the application must outlive the server.
    CallbackAppState handler_state{app, secret, state.replies, state.queued_events};
    return ShutdownSender(ServerControl::start(
        app.io(), std::move(acceptor),
        [handler_state](const HttpRequest& request) { return handle_callback_request(handler_state, request); },
        [](const std::string& cause) { log::line("Hey Orvane callback server stopped with error: " + cause); }));
}

}  // namespace

// The slot stays locked from the reuse check to the new handle: binding
// only asks the system for a socket and never waits on a peer, and a start
// that let go in between could hand out a server that a concurrent start
// then replaces.
Result<CallbackServerInfo> start_callback_server(AppHandle& app, CallbackServerState& state,
                                                 std::string_view reply_secret,
                                                 std::optional<std::uint16_t> preferred_port) {
    const std::string secret = text::trimmed(reply_secret);
    if (secret.empty()) return fail("reply_secret cannot be empty");
    ORVANE_TRY(slot, state.server.lock());
    // A server with another secret is dropped at this point, before the new one is bound. If
    // binding then fails, the slot stays empty and no server is left registered.
    if (auto existing = reuse_or_drop(*slot, secret)) return *existing;

    // The preferred port is only where the search begins, and it plays no part when a running
    // server is reused.
    ORVANE_TRY(acceptor, bind_callback_listener(app.io(), preferred_port.value_or(default_callback_port)));
    ORVANE_TRY(port, listener_port(acceptor));
    *slot = CallbackServerHandle{serve_replies(app, state, std::move(acceptor), secret), secret, port};
    return server_info(port);
}

namespace {

// Large replies leave freed memory in the allocator's arenas (those of the
// worker threads that read them), which it keeps for later allocations and
// would otherwise never return.
void give_memory_back() { ::malloc_trim(0); }

}  // namespace

Result<bool> stop_callback_server(CallbackServerState& state) {
    std::optional<CallbackServerHandle> taken;
    {
        ORVANE_TRY(slot, state.server.lock());
        taken = std::exchange(*slot, std::nullopt);
        // Signalled before a start can take the slot, so the listening
        // socket is closed before that start binds: sending never blocks.
        if (taken && taken->shutdown) taken->shutdown->send();
    }
    const bool was_running = taken.has_value();
    // The signal has already been sent, so destroying the handle sends nothing more; it happens
    // outside the lock and before the memory is trimmed.
    taken.reset();
    give_memory_back();
    return was_running;
}

// Answers from the slot alone, without asking the socket.
Result<std::optional<CallbackServerInfo>> get_callback_server_status(CallbackServerState& state) {
    ORVANE_TRY(slot, state.server.lock());
    if (!slot->has_value()) return std::optional<CallbackServerInfo>{};
    return std::optional<CallbackServerInfo>{server_info((*slot)->port)};
}

Result<std::vector<StoredReply>> get_callback_replies(CallbackServerState& state) {
    ORVANE_TRY(replies, state.replies->lock());
    // Copies pointers, not texts, so the lock is held briefly. The caller's copies keep their
    // replies alive even if the store is cleared meanwhile.
    return std::vector<StoredReply>(replies->begin(), replies->end());
}

Status clear_callback_replies(CallbackServerState& state) {
    std::deque<StoredReply> cleared;
    {
        ORVANE_TRY(replies, state.replies->lock());
        // A swap takes the same short time however much is stored, which keeps the locked part
        // small.
        cleared.swap(*replies);
    }
    // Freed after the lock, so handlers storing meanwhile never wait on it.
    cleared.clear();
    // Trimming comes after the replies are freed, since only freed memory can go back to the
    // system. A reply that a reader still shares stays allocated.
    give_memory_back();
    return success();
}

}  // namespace orvane::hermes::callback
