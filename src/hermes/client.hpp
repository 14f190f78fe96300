#pragma once
// The client half of the agent gateway's protocol: signed turn posts, the
// health check, and finding the gateway's base URL among a few loopback
// candidates (telling a webhook gateway from the agent's own dashboard).
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "net/http_client.hpp"

namespace orvane::hermes::client {

constexpr std::string_view default_base_url = "http://127.0.0.1:8644";
constexpr std::string_view default_route = "orvane";
constexpr std::string_view default_locale = "en-US";
constexpr std::size_t response_preview_length = 500;
// The health check, discovery and the reachability test each answer within
// this, whatever the candidates do: the socket listing, every candidate's
// probe and the final request share it, so a listener that accepts and never
// answers holds up nothing past it, and the text of a bound gives it.
constexpr std::chrono::milliseconds health_check_bound{3'000};
// The gateway runs on this machine and answers a turn post at once (the
// agent's reply comes later, through the callback), so 15 s of silence means
// it hangs or the path to it is gone; 30 s in all matches the page's own wait
// for a reply. Texts name it "the Hermes gateway".
constexpr net::CallBounds turn_post_bounds{std::chrono::seconds(15), std::chrono::seconds(30)};
constexpr std::string_view gateway_peer = "the Hermes gateway";

struct HermesConversationEntry {
    std::string role;
    std::string text;
    std::string phase;
};

struct HermesTurnRequest {
    std::optional<std::string> base_url;
    std::optional<std::string> route;
    std::string secret;
    std::string text;
    std::string chat_id;
    std::string turn_id;
    std::optional<std::string> locale;
    std::optional<std::string> callback_url;
    std::optional<std::vector<HermesConversationEntry>> history;
};

struct HermesHealthRequest {
    std::optional<std::string> base_url;
};

struct HermesPostResult {
    std::string url;
    std::uint16_t status = 0;
    bool accepted = false;
    std::string response_preview;
};

Result<HermesConversationEntry> read_conversation_entry(const json::Value& value);
Result<HermesTurnRequest> read_turn_request(const json::Value& value);
Result<HermesHealthRequest> read_health_request(const json::Value& value);
json::Json to_json(const HermesPostResult& result);

Status validate_turn_request(const HermesTurnRequest& request);
Result<std::string> normalized_base_url(const std::optional<std::string>& base);
// The body's keys in wire order; `captured_at` is the current time.
json::Json build_turn_payload(const HermesTurnRequest& request);

boost::asio::awaitable<Result<HermesPostResult>> send_hermes_test_turn(HermesTurnRequest request,
                                                                       net::CallBounds bounds = turn_post_bounds);

// Reads the answer's body (an unreadable one gives an empty preview). Fails
// only for a body beyond the client's limit, which no gateway sends and
// which would otherwise be read for ever ("response body is larger than 4
// MiB"), and for a body that ran out of its bounds (trickled or endless).
boost::asio::awaitable<Result<HermesPostResult>> result_from_response(std::string url, net::PendingResponse response);

// One GET of the health path within `bound`.
boost::asio::awaitable<Result<HermesPostResult>> health_result_for_base_url(
    std::string_view base, std::chrono::milliseconds bound = health_check_bound);
bool is_webhook_health_result(const HermesPostResult& result);

// The ordered candidates, never empty: the override, the default, and the
// loopback listeners of the agent's processes in the socket listing. A stop
// ends the listing tool.
std::vector<std::string> hermes_base_url_candidates(
    const std::optional<std::string>& override_url, std::stop_token stop = {},
    std::chrono::milliseconds listing_deadline = std::chrono::seconds(10));
// The port URLs of the listing's agent lines (the socket tool's output).
std::vector<std::string> candidates_from_socket_listing(std::string_view listing);

// The candidates are probed side by side within `bound`; the first in list
// order whose answer passes the webhook test is the answer, once every
// candidate before it has answered, failed or run out of the bound; else
// the first candidate.
boost::asio::awaitable<std::string> discover_hermes_base_url(std::optional<std::string> override_url,
                                                             std::chrono::milliseconds bound = health_check_bound);
// Discovery, then the discovered base's health once more, all within
// `bound` (discovery takes at most two thirds of it); when the second
// request is cut short by the bound's end, the answer discovery's probe of
// that base had stands in for it.
boost::asio::awaitable<Result<HermesPostResult>> test_hermes_health(
    HermesHealthRequest request, std::chrono::milliseconds bound = health_check_bound);
boost::asio::awaitable<bool> hermes_gateway_is_reachable(std::chrono::milliseconds bound = health_check_bound);

}  // namespace orvane::hermes::client
