#pragma once
// What the streaming speech clients share: their timings, the connect, a
// WebSocket whose messages are read on a coroutine of their own (so waiting
// for one can lose a race without losing it), the selection among the
// interval tick, the capture chunks and the provider's messages, and the
// grace after capture stops.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "audio/broadcast.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "net/websocket.hpp"
#include "stt/common.hpp"

namespace orvane::stt {

using LiveClock = std::chrono::steady_clock;

// The real values are the defaults; tests shorten them.
struct LiveTimings {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds session_start_timeout{10'000};
    std::chrono::milliseconds tick{50};
    // How long capture must have been off before the final commit.
    std::chrono::milliseconds stop_grace{150};
    std::chrono::milliseconds final_wait{4'000};
    // Seeds the choice among sources that are ready at once; none seeds it
    // from the system's entropy.
    std::optional<std::uint32_t> selection_seed;
    // What the provider's connection allows it: a provider that stops
    // reading ends the session with "send timed out" after send_timeout.
    net::WsLimits socket_limits;
};

// What one session may take from its provider. A turn is at most 120 s of
// speech: even fast talk gives a few kilobytes of text in that time, and
// its updates, each carrying the whole transcript so far, well under a
// megabyte of events. A provider past these bounds is broken or hostile;
// the session ends with an error rather than hold or emit without end.
inline constexpr std::size_t kMaxHeldTranscriptBytes = 64 * 1024;
inline constexpr std::size_t kMaxTranscriptEventBytes = 32 * 1024 * 1024;

class TranscriptBudget {
public:
    // `service` names the provider in the errors.
    explicit TranscriptBudget(std::string service, std::size_t held_limit = kMaxHeldTranscriptBytes,
                              std::size_t event_limit = kMaxTranscriptEventBytes);
    // Fails when the session holds more transcript than a turn can give.
    Status check_held(std::size_t held_bytes) const;
    // Counts the payload of one event about to be emitted; fails, and the
    // event is not to be emitted, when it would overrun the event limit.
    Status charge_event(const TranscriptEvent& event);
    std::size_t emitted_bytes() const { return emitted_; }

private:
    std::string service_;
    std::size_t held_limit_;
    std::size_t event_limit_;
    std::size_t emitted_ = 0;
};

// Whether the last character is Unicode White_Space.
bool ends_with_white_space(std::string_view text);

// A provider's message read as a JSON object; none when it is not one.
std::optional<json::Value> parse_message_object(std::string_view message);

// When capture went off, for the grace before the final commit. Capture
// coming back on starts the grace over.
class CaptureStop {
public:
    // Whether capture, on now when `capturing`, has been off for at least
    // `grace` by `now`.
    bool grace_over(bool capturing, LiveClock::time_point now, std::chrono::milliseconds grace);

private:
    std::optional<LiveClock::time_point> since_;
};

// The connection of one call. The sending side is used by the call's own
// coroutine; a reader coroutine queues every message as it arrives. Dropping
// the feed drops the connection at once, without a closing handshake.
class MessageFeed {
public:
    // Must be called on the executor the call runs on.
    static boost::asio::awaitable<std::unique_ptr<MessageFeed>> start(net::WebSocket socket);
    ~MessageFeed();
    MessageFeed(const MessageFeed&) = delete;
    MessageFeed& operator=(const MessageFeed&) = delete;

    boost::asio::awaitable<Status> send_text(std::string text);
    boost::asio::awaitable<Status> send_binary(std::string bytes);

    // The next message if one is waiting. Once the stream has ended (WsEnd
    // or a read error) every later call gives WsEnd.
    std::optional<Result<net::WsMessage>> try_next();
    // Waits until try_next() has a message. The message is held by the feed,
    // so a wait that loses a race loses nothing.
    boost::asio::awaitable<void> wait_ready();
    boost::asio::awaitable<Result<net::WsMessage>> next();
    // Messages read and not yet taken.
    std::size_t waiting() const;

    struct Shared;

private:
    explicit MessageFeed(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Result<net::WsMessage> note_end(Result<net::WsMessage> message);

    std::shared_ptr<Shared> shared_;
    std::optional<Result<net::WsMessage>> held_;
    bool ended_ = false;
};

// Connects within the timings' connect_timeout and starts the feed. Failures
// read "timed out connecting to <service>" or "failed to connect to
// <service>: <cause>".
boost::asio::awaitable<Result<std::unique_ptr<MessageFeed>>> connect_feed(net::WsHandshakeRequest handshake,
                                                                          LiveTimings timings, std::string service);
// Sends one message that carries audio: "failed to stream audio to
// <service>: <cause>" when it cannot be sent.
boost::asio::awaitable<Status> stream_audio_message(MessageFeed& feed, std::string message, std::string service);

struct TickEvent {};
using LiveEvent = std::variant<TickEvent, audio::ChunkMessage, Result<net::WsMessage>>;

// Each wait takes one event from whichever source is ready; when several are
// ready at once the choice among them is random, so no source can starve
// another. The tick is an interval whose first tick comes at once.
class SourceSelector {
public:
    SourceSelector(MessageFeed& feed, std::optional<std::uint32_t> seed);

    void start_ticks(std::chrono::milliseconds period);
    boost::asio::awaitable<LiveEvent> next(audio::Subscription& chunks);
    // The next message, or none once `deadline` has come.
    boost::asio::awaitable<std::optional<Result<net::WsMessage>>> next_message_until(LiveClock::time_point deadline);

private:
    bool take_tick();
    // Receives the next chunk into held_chunk_, so losing a race loses nothing.
    boost::asio::awaitable<void> hold_next_chunk(audio::Subscription& chunks);

    MessageFeed& feed_;
    std::optional<audio::ChunkMessage> held_chunk_;
    std::mt19937 random_;
    std::chrono::milliseconds period_{50};
    LiveClock::time_point next_tick_{};
};

}  // namespace orvane::stt
