/*
 * Sends signed test turns to the gateway and works out which local address it answers on. A turn
 * is validated, serialized, signed and posted, and the HTTP answer becomes a small result with a
 * status and a preview. Discovery gathers candidate addresses on a separate thread, probes them
 * all at once on a strand and picks by list order, not by speed. The health checks build on
 * discovery and then ask the chosen address again. One shared end time runs through all these
 * steps, so a slow step shortens the later ones instead of lengthening the whole.
 */
#include "hermes/client.hpp"

#include <algorithm>
#include <ctime>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/blocking.hpp"
#include "hermes/hmac.hpp"
#include "lib/process.hpp"
#include "lib/providers.hpp"
#include "lib/record.hpp"
#include "lib/text.hpp"

namespace orvane::hermes::client {

namespace asio = boost::asio;

namespace {

// `substr` shortens itself to the text's length, so a text shorter than the prefix merely compares
// unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string captured_at_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 would give a negative count, which is sent as "0".
    return std::to_string(seconds < 0 ? 0 : seconds);
}

}  // namespace

Result<HermesConversationEntry> read_conversation_entry(const json::Value& value) {
    using R = HermesConversationEntry;
    return json::read_record<R>(value, "HermesConversationEntry",
                                {
                                    json::field("role", &R::role),
                                    json::field("text", &R::text),
                                    json::field("phase", &R::phase),
                                });
}

Result<HermesTurnRequest> read_turn_request(const json::Value& value) {
    using R = HermesTurnRequest;
    return json::read_record<R>(value, "HermesTurnRequest",
                                {
                                    json::field("baseUrl", &R::base_url),
                                    json::field("route", &R::route),
                                    json::field("secret", &R::secret),
                                    json::field("text", &R::text),
                                    json::field("chatId", &R::chat_id),
                                    json::field("turnId", &R::turn_id),
                                    json::field("locale", &R::locale),
                                    json::field("callbackUrl", &R::callback_url),
                                    json::field("history", &R::history,
                                                [](const json::Value& v) {
                                                    return json::read_list<HermesConversationEntry>(
                                                        v, read_conversation_entry);
                                                }),
                                });
}

Result<HermesHealthRequest> read_health_request(const json::Value& value) {
    using R = HermesHealthRequest;
    return json::read_record<R>(value, "HermesHealthRequest", {json::field("baseUrl", &R::base_url)});
}

json::Json to_json(const HermesPostResult& result) {
    return json::Json{
        {"url", result.url},
        {"status", result.status},
        {"accepted", result.accepted},
        {"responsePreview", result.response_preview},
    };
}

// The first blank field decides the message, in the order secret, text, chat id, turn id. The base
// URL is checked separately, when it is normalized.
Status validate_turn_request(const HermesTurnRequest& request) {
    if (text::is_blank(request.secret)) return fail("secret cannot be empty");
    if (text::is_blank(request.text)) return fail("text cannot be empty");
    if (text::is_blank(request.chat_id)) return fail("chat_id cannot be empty");
    if (text::is_blank(request.turn_id)) return fail("turn_id cannot be empty");
    return success();
}

Result<std::string> normalized_base_url(const std::optional<std::string>& base) {
    const std::string_view given = base ? std::string_view(*base) : default_base_url;
    const std::string_view trimmed = text::trim(given);
    if (trimmed.empty()) return fail("base_url cannot be empty");
    if (starts_with(trimmed, "http://") || starts_with(trimmed, "https://")) return without_trailing_slash(trimmed);
    return fail("base_url must start with http:// or https://");
}

json::Json build_turn_payload(const HermesTurnRequest& request) {
    // An absent history is sent as null and one that is present but empty as `[]`, so the receiver
    // can tell the two apart.
    json::Json history = nullptr;
    if (request.history) {
        history = json::Json::array();
        for (const auto& entry : *request.history)
            history.push_back(json::Json{{"role", entry.role}, {"text", entry.text}, {"phase", entry.phase}});
    }
    return json::Json{
        {"text", request.text},
        {"chat_id", request.chat_id},
        {"turn_id", request.turn_id},
        {"meta",
         json::Json{
             {"locale", request.locale.value_or(std::string(default_locale))},
             {"captured_at", captured_at_now()},
             {"callback_url", json::or_null(request.callback_url)},
             {"history", std::move(history)},
         }},
    };
}

asio::awaitable<Result<HermesPostResult>> result_from_response(std::string url, net::PendingResponse response) {
    HermesPostResult result;
    result.url = std::move(url);
    result.status = response.status();
    // An HTTP error is still a successful result: a 404 comes back with its status and `accepted`
    // false, not as a failure.
    result.accepted = result.status >= 200 && result.status <= 299;
    auto body = co_await response.read_body();
    if (body.ok())
        result.response_preview = text::first_scalars(text::decode_utf8_lossy(body.value()), response_preview_length);
    else if (body.error_kind() == FailureKind::too_large || body.error_kind() == FailureKind::timed_out)
        co_return body.failure();
    co_return result;
}

asio::awaitable<Result<HermesPostResult>> send_hermes_test_turn(HermesTurnRequest request, net::CallBounds bounds) {
    if (auto valid = validate_turn_request(request); !valid.ok()) co_return valid.failure();
    ORVANE_CO_TRY(base, normalized_base_url(request.base_url));
    std::string url = base + "/webhooks/" + request.route.value_or(std::string(default_route));

    std::string body;
    try {
        // Serialized once, and this very string is both signed and sent. Building the payload
        // again for the post could give another `captured_at`, and the signature would no longer
        // match.
        body = build_turn_payload(request).dump();
    } catch (const std::exception& error) {
        co_return fail(std::string("failed to serialize Hermes payload: ") + error.what());
    }
    // Must be computed before the body is moved into the request.
    const std::string signature = hmac::sign_webhook_body(request.secret, body);

    net::HttpRequest post;
    post.method = "POST";
    // Copied, because `url` is needed again for the result once the answer has arrived.
    post.url = url;
    post.headers = {
        {"Content-Type", "application/json"},
        {"X-Hub-Signature-256", signature},
        {"X-GitHub-Event", "orvane.turn"},
        {"X-Orvane-Turn-Id", request.turn_id},
    };
    post.body = std::move(body);
    post.bound_by(bounds);
    post.peer = gateway_peer;
    auto response = co_await net::send(std::move(post));
    if (!response.ok()) co_return fail("failed to post turn to Hermes: " + response.error());
    auto result = co_await result_from_response(std::move(url), std::move(response).value());
    if (!result.ok()) co_return fail("failed to post turn to Hermes: " + result.error());
    co_return result;
}

namespace {

using Clock = std::chrono::steady_clock;

// One bound that the steps of a check share: where it ends, and the figure
// its texts give (the whole span, not what was left for the last step).
struct SharedBound {
    Clock::time_point until;
    std::chrono::milliseconds figure;

    static SharedBound from_now(std::chrono::milliseconds figure) { return {Clock::now() + figure, figure}; }
    // The part of this bound that discovery may take when a request to the
    // base it finds follows: the last third is that request's, so a gateway
    // found healthy is always asked once more.
    SharedBound for_discovery() const { return {until - figure / 3, figure}; }
    bool used_up() const { return Clock::now() >= until; }
    std::chrono::milliseconds left() const {
        // Never less than 1 ms: a bound that is past would give a negative span, and one with 0.4
        // ms left would be cut to zero.
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    }
};

asio::awaitable<Result<HermesPostResult>> get_health(std::string url, SharedBound bound) {
    net::HttpRequest get;
    get.url = url;
    get.bound_by({bound.figure, bound.figure});
    // The end time is the shared one, while the figure stays the whole span. With a bound of 3000
    // ms of which 2000 are spent, the request has 1000 ms left but its texts speak of 3000.
    get.until = bound.until;
    get.peer = gateway_peer;
    auto response = co_await net::send(std::move(get));
    if (!response.ok())
        co_return fail("failed to reach Hermes health endpoint: " + response.error(), response.error_kind());
    auto result = co_await result_from_response(std::move(url), std::move(response).value());
    if (!result.ok()) co_return fail("failed to reach Hermes health endpoint: " + result.error(), result.error_kind());
    co_return result;
}

}  // namespace

// An asio coroutine starts only when it is awaited, so the text behind `base` must live until
// then, and the bound is counted from that moment, not from the call.
asio::awaitable<Result<HermesPostResult>> health_result_for_base_url(std::string_view base,
                                                                     std::chrono::milliseconds bound) {
    co_return co_await get_health(without_trailing_slash(base) + "/health", SharedBound::from_now(bound));
}

// Only status 200 counts, so a 204 is turned down, and so is a page that looks like the dashboard
// or any HTML document. Just the preview is searched: a marker beyond its cut goes unnoticed.
bool is_webhook_health_result(const HermesPostResult& result) {
    if (result.status != 200) return false;
    // The preview is lower-cased for the search, so the markers must be written in lower case as
    // well.
    const std::string preview = text::to_lower_ascii(result.response_preview);
    for (std::string_view marker :
         {"<!doctype html", "<title>hermes agent - dashboard</title>", "__hermes_session_token__"})
        if (preview.find(marker) != std::string::npos) return false;
    return true;
}

namespace {

// A repeated address keeps its earlier place, which matters because the place in the list is its
// priority.
void push_unique(std::vector<std::string>& list, std::string candidate) {
    if (std::find(list.begin(), list.end(), candidate) == list.end()) list.push_back(std::move(candidate));
}

// Takes an optional '+' and then digits only: "+8080" gives 8080 and "0080" gives 80, while "",
// "+", "80a" and "65536" give nothing. Checking the limit after each digit also keeps `value` from
// overflowing on a long run of digits.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Leading zeros are read like any digits; only the value is bounded.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::vector<std::string_view> split_white_space(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (start < line.size()) {
        while (start < line.size() && is_space(line[start])) ++start;
        std::size_t end = start;
        while (end < line.size() && !is_space(line[end])) ++end;
        // Trailing white space leaves `end` equal to `start`, so no empty token is added. The
        // tokens are views into `line` and live no longer than its text.
        if (end > start) tokens.push_back(line.substr(start, end - start));
        start = end;
    }
    return tokens;
}

std::optional<std::string> candidate_from_listing_line(std::string_view line) {
    constexpr std::string_view loopback_prefix = "127.0.0.1:";
    if (line.find("hermes") == std::string_view::npos && line.find("python") == std::string_view::npos)
        return std::nullopt;
    for (std::string_view token : split_white_space(line)) {
        if (!starts_with(token, loopback_prefix)) continue;
        const auto port = parse_port(token.substr(token.rfind(':') + 1));
        if (!port) return std::nullopt;
        return "http://127.0.0.1:" + std::to_string(*port);
    }
    return std::nullopt;
}

}  // namespace

// Keeps the order of the listing and any duplicates; the caller removes those. The strings own
// their text, so they outlive `listing`.
std::vector<std::string> candidates_from_socket_listing(std::string_view listing) {
    std::vector<std::string> candidates;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        // Without a further line feed `end` is npos and the whole rest is the last line, which is
        // still examined before the loop ends.
        std::string_view line = listing.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto candidate = candidate_from_listing_line(line)) candidates.push_back(std::move(*candidate));
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    return candidates;
}

// The order is the priority used by discovery: a non-blank override, then the default, then what
// the listing shows. The default is always present, so the list is never empty, and the choice of
// a candidate relies on that. This call blocks while the tool runs.
std::vector<std::string> hermes_base_url_candidates(const std::optional<std::string>& override_url,
                                                    std::stop_token stop, std::chrono::milliseconds listing_deadline) {
    std::vector<std::string> candidates;
    if (override_url) {
        const std::string_view trimmed = text::trim(*override_url);
        if (!trimmed.empty()) push_unique(candidates, without_trailing_slash(trimmed));
    }
    push_unique(candidates, std::string(default_base_url));
    process::Options options;
    // A listing tool that hangs must not hold discovery for good.
    options.deadline = listing_deadline;
    options.stop = std::move(stop);
    auto listing = process::run({"ss", "-ltnp"}, options);
    // A tool that is missing, fails or runs out of time is no error here; discovery goes on with
    // the addresses known already.
    if (listing.ok()) {
        for (auto& candidate : candidates_from_socket_listing(text::decode_utf8_lossy(listing->stdout_text)))
            push_unique(candidates, std::move(candidate));
    }
    return candidates;
}

namespace {

// Where discovery landed, and what that candidate answered when probed.
struct Discovery {
    std::string base;
    Result<HermesPostResult> probe;
};

// Each candidate's probe outcome as it ends; `changed` wakes the one waiting
// for the choice. Touched only on one strand.
struct ProbeBoard {
    ProbeBoard(const asio::any_io_executor& strand, std::size_t candidates)
        : changed(strand, Clock::time_point::max()), outcomes(candidates) {}
    // Its expiry lies at the end of time, so in practice only a cancel wakes the waiter: the timer
    // serves as a signal.
    asio::steady_timer changed;
    // Entry i belongs to candidate i and stays empty while that probe is running.
    std::vector<std::optional<Result<HermesPostResult>>> outcomes;
};

// The first candidate whose probe passed, once every one before it has
// ended; the first candidate once all have ended and none passed; nothing
// while that cannot be told yet.
std::optional<std::size_t> chosen_candidate(const ProbeBoard& board) {
    for (std::size_t i = 0; i < board.outcomes.size(); ++i) {
        const auto& outcome = board.outcomes[i];
        // An earlier candidate that is still running holds back a later one that has passed. With
        // outcomes failed, running, passed the answer is nothing yet; once the second fails, index
        // 2 is chosen.
        if (!outcome) return std::nullopt;
        if (outcome->ok() && is_webhook_health_result(outcome->value())) return i;
    }
    // Index 0 is valid only because the list of candidates is never empty.
    return 0;
}

// Runs on a strand. Every probe ends by the bound's end on its own, so the
// wait does too; probes still running once the choice is made finish
// unheeded, within the same bound.
asio::awaitable<std::optional<Discovery>> probe_side_by_side(std::vector<std::string> candidates, SharedBound bound) {
    // This is a strand because the caller spawned the coroutine on one. The probes are spawned on
    // it too, so the board needs no lock.
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    // Shared with the probes, since those still running when the choice is made write to the board
    // after this coroutine has ended.
    auto board = std::make_shared<ProbeBoard>(strand, candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // The URL is copied into the closure because the chosen candidate is moved out of the list
        // while other probes may still run. `co_spawn` keeps the closure, and with it the
        // captures, alive as long as its coroutine runs.
        auto probe = [board, i, bound, url = candidates[i] + "/health"]() -> asio::awaitable<void> {
            auto asking = get_health(url, bound);
            auto outcome = co_await std::move(asking);
            // The outcome is stored before the wake-up, so the waiter finds it when it looks at
            // the board again.
            board->outcomes[i].emplace(std::move(outcome));
            board->changed.cancel();
        };
        asio::co_spawn(strand, std::move(probe), asio::detached);
    }
    for (;;) {
        // Checked before each wait. Nothing suspends between this check and the wait, so on the
        // strand no probe can finish in between and have its wake-up lost.
        if (const auto index = chosen_candidate(*board))
            co_return Discovery{std::move(candidates[*index]), std::move(*board->outcomes[*index])};
        board->changed.expires_at(Clock::time_point::max());
        // A cancelled wait completes with an error code; `as_tuple` returns it as a value, where
        // it would otherwise be thrown as an exception.
        co_await board->changed.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<Discovery> discover_within(std::optional<std::string> override_url, SharedBound bound) {
    // The listing tool waits on a thread of its own, never on a runtime worker.
    auto list_candidates = [override_url, deadline = bound.left()](std::stop_token stop) {
        return hermes_base_url_candidates(override_url, stop, deadline);
    };
    // The listing comes first and draws on the same bound, so the probes get only the time it
    // leaves.
    auto candidates = co_await on_own_thread(std::move(list_candidates));
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto probing = asio::co_spawn(strand, probe_side_by_side(std::move(candidates), bound), asio::use_awaitable);
    auto found = co_await std::move(probing);
    // The optional is filled whenever this point is reached, as the probing returns only with a
    // Discovery; an exception would have left at the await.
    co_return std::move(*found);
}

}  // namespace

asio::awaitable<std::string> discover_hermes_base_url(std::optional<std::string> override_url,
                                                      std::chrono::milliseconds bound) {
    auto discovering = discover_within(std::move(override_url), SharedBound::from_now(bound));
    auto found = co_await std::move(discovering);
    // An address is returned even when no probe passed, namely the first candidate, so it is no
    // proof that a gateway answers there.
    co_return std::move(found.base);
}

asio::awaitable<Result<HermesPostResult>> test_hermes_health(HermesHealthRequest request,
                                                             std::chrono::milliseconds bound) {
    const auto shared = SharedBound::from_now(bound);
    // Discovery ends a third early: with a bound of 3000 ms it may run until 2000 ms, which leaves
    // 1000 ms for the request that follows.
    auto discovering = discover_within(std::move(request.base_url), shared.for_discovery());
    auto found = co_await std::move(discovering);
    if (!shared.used_up()) {
        auto asking = get_health(found.base + "/health", shared);
        auto again = co_await std::move(asking);
        // Cut short by the bound's end, the second request says less than
        // the answer the same base gave a moment before.
        if (again.ok() || again.error_kind() != FailureKind::timed_out || !found.probe.ok()) co_return again;
    }
    // Reached when no time was left to ask again, or when the second request timed out after a
    // probe that got an answer. The probe's own outcome is then returned, be it a result or a
    // failure.
    co_return std::move(found.probe);
}

asio::awaitable<bool> hermes_gateway_is_reachable(std::chrono::milliseconds bound) {
    const auto shared = SharedBound::from_now(bound);
    auto discovering = discover_within(std::nullopt, shared.for_discovery());
    auto found = co_await std::move(discovering);
    // `ok` only says that an HTTP answer came, so its content is tested too. A base that fails
    // here is not asked a second time.
    if (!found.probe.ok() || !is_webhook_health_result(found.probe.value())) co_return false;
    if (shared.used_up()) co_return true;
    auto asking = get_health(found.base + "/health", shared);
    auto again = co_await std::move(asking);
    // The probe has just passed, so a second request cut off by the bound does not overturn it.
    // Any other failure, such as a refused connection, means the gateway has gone and gives false.
    if (!again.ok()) co_return again.error_kind() == FailureKind::timed_out;
    co_return is_webhook_health_result(again.value());
}

}  // namespace orvane::hermes::client
