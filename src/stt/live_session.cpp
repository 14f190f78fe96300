/*
 * Gives a live transcription session its events one at a time, drawn from an interval tick, the
 * captured audio and the provider's WebSocket. A detached coroutine reads the socket into a
 * bounded channel, and the feed takes messages out of it. Waiting and taking are separate steps: a
 * wait stores what it received in a held slot, and the next take empties that slot before it looks
 * at the source. That is why the selector can race its waits and drop the losers. The selector
 * keeps a reference to the feed, so the feed must outlive it.
 */
#include "stt/live_session.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/text.hpp"

namespace orvane::stt {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Trims the text and compares where the two views end, which works because the trimmed view points
// into the same bytes. For "ab " the trimmed view stops one byte early, so the answer is true; for
// " ab" both end together and it is false.
bool ends_with_white_space(std::string_view text) {
    if (text.empty()) return false;
    const std::string_view kept = text::trim(text);
    // Text that is all white space is answered before the pointers are compared, since the
    // position of an empty view need not mean anything.
    if (kept.empty()) return true;
    return kept.data() + kept.size() != text.data() + text.size();
}

std::optional<json::Value> parse_message_object(std::string_view message) {
    auto parsed = json::parse_within_depth(message);
    // A valid JSON array, string or number is turned away like broken JSON, so callers may call
    // find() on the result without checking its kind.
    if (parsed.index() != 0 || !std::get<json::Value>(parsed).is_object()) return std::nullopt;
    return std::get<json::Value>(std::move(parsed));
}

TranscriptBudget::TranscriptBudget(std::string service, std::size_t held_limit, std::size_t event_limit)
    : service_(std::move(service)), held_limit_(held_limit), event_limit_(event_limit) {}

Status TranscriptBudget::check_held(std::size_t held_bytes) const {
    if (held_bytes <= held_limit_) return success();
    return fail(service_ + " sent more than " + std::to_string(held_limit_) + " bytes of transcript for one turn");
}

Status TranscriptBudget::charge_event(const TranscriptEvent& event) {
    // The payload's texts and its fixed keys; JSON escapes aside, what the
    // event carries.
    constexpr std::size_t keys_and_punctuation = 60;
    const std::size_t bytes = keys_and_punctuation + event.transcript.size() + (event.delta ? event.delta->size() : 0) +
                              (event.turn_id ? event.turn_id->size() : 0);
    // Clamping emitted_ keeps the unsigned subtraction from wrapping, and testing before adding
    // leaves the total unchanged when an event is refused. With a limit of 1000 and 900 emitted,
    // an event of 100 bytes passes and one of 101 fails.
    if (bytes > event_limit_ - std::min(emitted_, event_limit_))
        return fail(service_ + " sent more than " + std::to_string(event_limit_ / (1024 * 1024)) +
                    " MiB of transcript updates for one turn");
    emitted_ += bytes;
    return success();
}

bool CaptureStop::grace_over(bool capturing, LiveClock::time_point now, std::chrono::milliseconds grace) {
    if (capturing) {
        since_.reset();
        return false;
    }
    // The grace runs from the first call that sees capture off, not from the moment it went off.
    // With a grace of 150 ms and capture first seen off at 1000 ms, a call at 1100 gives false and
    // one at 1150 gives true.
    if (!since_) since_ = now;
    return now - *since_ >= grace;
}

namespace {

// A channel value must be default-constructible.
struct Incoming {
    // A receive that fails on a closed channel hands over this default beside its error, so it
    // stands for the end of the stream.
    Result<net::WsMessage> message = net::WsMessage{net::WsEnd{}};
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Incoming)>;
// Once this many messages are queued the reader's send suspends until one is taken, so a provider
// that sends faster than the session reads cannot grow the queue without bound.
constexpr std::size_t kQueuedMessages = 64;

bool is_last(const Result<net::WsMessage>& message) {
    return !message.ok() || std::holds_alternative<net::WsEnd>(message.value());
}

}  // namespace

// Owned jointly by the feed and its reader coroutine, so the reader can still finish its pending
// read after the feed is destroyed.
struct MessageFeed::Shared {
    Shared(net::WebSocket s, asio::any_io_executor executor)
        : socket(std::move(s)), channel(std::move(executor), kQueuedMessages) {}
    net::WebSocket socket;
    Channel channel;
    std::atomic<std::size_t> waiting{0};
};

namespace {

asio::awaitable<void> read_until_end(std::shared_ptr<MessageFeed::Shared> shared) {
    for (;;) {
        Result<net::WsMessage> message = co_await shared->socket.read();
        // Decided before the message is moved into the channel. The last message is queued too, so
        // the consumer learns how the stream ended.
        const bool last = is_last(message);
        Incoming incoming{std::move(message)};
        const boost::system::error_code no_error;
        auto sending = shared->channel.async_send(no_error, std::move(incoming), asio::as_tuple(asio::use_awaitable));
        auto [error] = co_await std::move(sending);
        if (error) co_return;
        ++shared->waiting;
        if (last) co_return;
    }
}

}  // namespace

asio::awaitable<std::unique_ptr<MessageFeed>> MessageFeed::start(net::WebSocket socket) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>(std::move(socket), executor);
    // The reader holds its own reference to the shared state and nobody joins it. It returns after
    // queueing the last message, or when a send fails.
    asio::co_spawn(executor, read_until_end(shared), asio::detached);
    co_return std::unique_ptr<MessageFeed>(new MessageFeed(std::move(shared)));
}

MessageFeed::~MessageFeed() {
    // The reader's pending read ends with the connection; its next queueing
    // then fails on the closed channel and it returns.
    shared_->socket.drop();
    shared_->channel.close();
}

asio::awaitable<Status> MessageFeed::send_text(std::string text) {
    auto sending = shared_->socket.send_text(std::move(text));
    co_return co_await std::move(sending);
}

asio::awaitable<Status> MessageFeed::send_binary(std::string bytes) {
    auto sending = shared_->socket.send_binary(std::move(bytes));
    co_return co_await std::move(sending);
}

// Messages leave the feed through here, so ended_ is set when the end is handed out and not when
// it is queued; messages ahead of it are still delivered.
Result<net::WsMessage> MessageFeed::note_end(Result<net::WsMessage> message) {
    if (is_last(message)) ended_ = true;
    return message;
}

std::optional<Result<net::WsMessage>> MessageFeed::try_next() {
    // The held message left the channel before those still queued, so it has to go first to keep
    // the order of arrival.
    if (held_) {
        Result<net::WsMessage> message = std::move(*held_);
        held_.reset();
        return note_end(std::move(message));
    }
    if (ended_) return Result<net::WsMessage>(net::WsMessage{net::WsEnd{}});
    std::optional<Result<net::WsMessage>> taken;
    // The handler runs inside this call, and only if the channel has something to give or is
    // closed. Otherwise taken stays empty, which is how the caller learns that nothing is waiting.
    shared_->channel.try_receive([&](boost::system::error_code error, Incoming incoming) {
        if (error) {
            taken.emplace(net::WsMessage{net::WsEnd{}});
        } else {
            --shared_->waiting;
            taken.emplace(std::move(incoming.message));
        }
    });
    if (!taken) return std::nullopt;
    return note_end(std::move(*taken));
}

asio::awaitable<void> MessageFeed::wait_ready() {
    // A held message must not be overwritten by a second receive. After the end the reader queues
    // nothing more, so a receive would have nothing to wait for.
    if (held_ || ended_) co_return;
    auto receiving = shared_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    auto [error, incoming] = co_await std::move(receiving);
    // A cancelled wait took nothing; a closed channel shows in try_next().
    if (error) co_return;
    --shared_->waiting;
    held_.emplace(std::move(incoming.message));
}

asio::awaitable<Result<net::WsMessage>> MessageFeed::next() {
    for (;;) {
        if (auto message = try_next()) co_return std::move(*message);
        co_await wait_ready();
    }
}

std::size_t MessageFeed::waiting() const { return shared_->waiting.load(); }

asio::awaitable<Result<std::unique_ptr<MessageFeed>>> connect_feed(net::WsHandshakeRequest handshake,
                                                                   LiveTimings timings, std::string service) {
    auto connecting = net::connect(std::move(handshake), timings.connect_timeout, timings.socket_limits);
    auto socket = co_await std::move(connecting);
    if (!socket) {
        if (net::is_timeout(socket.failure())) co_return fail("timed out connecting to " + service);
        co_return fail("failed to connect to " + service + ": " + socket.error());
    }
    auto starting = MessageFeed::start(std::move(*socket));
    co_return co_await std::move(starting);
}

asio::awaitable<Status> stream_audio_message(MessageFeed& feed, std::string message, std::string service) {
    auto sending = feed.send_text(std::move(message));
    const Status sent = co_await std::move(sending);
    if (!sent) co_return fail("failed to stream audio to " + service + ": " + sent.error());
    co_return success();
}

// A given seed makes the order of choices repeatable; without one the generator is seeded from
// random_device.
SourceSelector::SourceSelector(MessageFeed& feed, std::optional<std::uint32_t> seed)
    : feed_(feed), random_(seed ? *seed : std::random_device{}()) {}

void SourceSelector::start_ticks(std::chrono::milliseconds period) {
    period_ = period;
    next_tick_ = LiveClock::now();
}

bool SourceSelector::take_tick() {
    const auto now = LiveClock::now();
    if (now < next_tick_) return false;
    // Ticks stay on their grid when slightly late: with a period of 50 ms and a tick due at 1000,
    // taking it at 1010 sets the next to 1050. Taken at 1120, the sum 1050 is already past, so the
    // next becomes 1170.
    next_tick_ += period_;
    // A tick that came late by more than a period does not make up for the
    // ones it missed in a burst.
    if (next_tick_ <= now) next_tick_ = now + period_;
    return true;
}

asio::awaitable<void> SourceSelector::hold_next_chunk(audio::Subscription& chunks) {
    auto receiving = chunks.async_receive();
    // This overwrites the slot, so it may run only while the slot is empty. next() starts it only
    // after a full round that found no held chunk.
    held_chunk_ = co_await std::move(receiving);
}

asio::awaitable<LiveEvent> SourceSelector::next(audio::Subscription& chunks) {
    enum Source { tick, chunk, message };
    for (;;) {
        std::array<Source, 3> order{tick, chunk, message};
        std::shuffle(order.begin(), order.end(), random_);
        for (Source source : order) {
            if (source == tick && take_tick()) co_return TickEvent{};
            if (source == chunk) {
                if (held_chunk_) {
                    audio::ChunkMessage received = std::move(*held_chunk_);
                    held_chunk_.reset();
                    co_return received;
                }
                audio::ChunkMessage received = chunks.try_receive();
                // Kinds other than empty are handed on, including closed, so the session can act
                // on the end of the audio.
                if (received.kind != audio::ChunkMessage::Kind::empty) co_return received;
            }
            if (source == message) {
                if (auto incoming = feed_.try_next()) co_return std::move(*incoming);
            }
        }

        // Nothing is ready: wait until something is, then choose again among
        // everything ready by then. The waits keep what they receive.
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, next_tick_);
        auto tick_wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto chunk_wait = hold_next_chunk(chunks);
        auto message_wait = feed_.wait_ready();
        auto either = std::move(tick_wait) || std::move(chunk_wait);
        auto any = std::move(either) || std::move(message_wait);
        // Which wait won does not matter. The result lies in held_chunk_, in the feed or in the
        // clock having reached next_tick_, and the next round finds it there, even if two waits
        // finished together.
        co_await std::move(any);
    }
}

asio::awaitable<std::optional<Result<net::WsMessage>>> SourceSelector::next_message_until(
    LiveClock::time_point deadline) {
    for (;;) {
        // Past the deadline, each call has an even chance of giving none although a message is
        // waiting. A steady stream of messages therefore cannot keep the caller here for long,
        // while one that is already queued may still get through.
        const bool deadline_first = std::bernoulli_distribution(0.5)(random_);
        const bool deadline_passed = LiveClock::now() >= deadline;
        if (deadline_first && deadline_passed) co_return std::nullopt;
        if (auto incoming = feed_.try_next()) co_return std::move(*incoming);
        if (deadline_passed) co_return std::nullopt;

        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, deadline);
        auto deadline_wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto message_wait = feed_.wait_ready();
        auto race = std::move(deadline_wait) || std::move(message_wait);
        co_await std::move(race);
    }
}

}  // namespace orvane::stt
