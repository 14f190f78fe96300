/*
 * Transcribes a capture while it is still being recorded, over one ElevenLabs WebSocket.
 * LiveSession::run fetches a token, connects, waits for the session to start, sends the audio
 * captured so far, then loops over ticks, audio chunks and provider messages until one of them
 * calls for finalising. It then sends a commit and waits a limited time for the last segment.
 * Provider text goes through handle_realtime_message, which keeps the RealtimeTranscript and emits
 * events. The free functions above the class build and parse the messages and hold no state, so
 * they work without a connection.
 */
#include "stt/elevenlabs_live.hpp"

#include "audio/module.hpp"
#include "lib/encoding.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "lib/providers.hpp"
#include "lib/text.hpp"
#include "net/answer_kind.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "stt/common.hpp"

namespace orvane::stt::elevenlabs {

namespace asio = boost::asio;

// Trades the API key for a token, which then goes into the WebSocket URL in place of the key. The
// POST has no body, hence the explicit content length of 0. As with the upload, the answer is read
// in full before its status is tested, because the error text needs the body.
asio::awaitable<Result<std::string>> create_realtime_token(std::string base, std::string api_key,
                                                           net::CallBounds bounds) {
    net::HttpRequest http{.method = "POST",
                          .url = base + "/v1/single-use-token/realtime_scribe",
                          .headers = {{"xi-api-key", std::move(api_key)}, {"content-length", "0"}},
                          .body = {}};
    http.bound_by(bounds);
    http.peer = "ElevenLabs";
    auto sending = net::send(std::move(http));
    auto pending = co_await std::move(sending);
    if (!pending) co_return fail("failed to create ElevenLabs Realtime token: " + pending.error());
    auto reading = pending->read_body();
    auto raw_body = co_await std::move(reading);
    if (!raw_body) co_return fail("failed to read ElevenLabs Realtime token response: " + raw_body.error());
    const std::string body = text::decode_utf8_lossy(raw_body.value());
    const std::uint16_t status = pending->status();
    if (status < 200 || status > 299)
        co_return fail(
            elevenlabs_http_error("ElevenLabs Realtime token request", status, body, pending->header("Location")));
    auto parse = json::parse_text(body);
    if (!parse.ok())
        co_return fail("failed to parse ElevenLabs Realtime token response: " +
                       net::not_json_cause("ElevenLabs", body));
    const json::Value& parsed = parse.value();
    // A missing, non-string or blank token falls through to the failure below, so a caller that
    // gets a value has a token with visible text in it.
    if (parsed.is_object()) {
        auto token = parsed.find("token");
        if (token != parsed.end() && token->is_string() && !text::is_blank(token->get_ref<const std::string&>()))
            co_return token->get<std::string>();
    }
    co_return fail("ElevenLabs Realtime token response did not include a token");
}

// The query fixes the terms of the session. The pcm_16000 format has to agree with the sample_rate
// that build_chunk_message writes, and with the manual commit strategy it is the commit flag of
// that function that closes a segment. A blank language is left out of the query, and any other is
// trimmed first.
Result<std::string> build_realtime_url(std::string_view base, std::string_view model,
                                       const std::optional<std::string>& language_code, std::string_view token) {
    auto url = net::Url::parse(websocket_base(base) + "/v1/speech-to-text/realtime");
    if (!url) return fail("failed to build ElevenLabs Realtime URL: " + url.error());
    url->append_query_pair("token", token);
    url->append_query_pair("model_id", model);
    url->append_query_pair("audio_format", "pcm_16000");
    url->append_query_pair("commit_strategy", "manual");
    url->append_query_pair("include_timestamps", "false");
    if (language_code && !text::is_blank(*language_code))
        url->append_query_pair("language_code", text::trim(*language_code));
    return std::string(url->text());
}

// The JSON is put together by hand, which works because the base64 alphabet has no character that
// needs escaping. An empty buffer with `commit` gives
// {"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000}, the
// form finalise sends. Without `commit` the key is absent rather than false.
std::string build_chunk_message(std::string_view pcm, bool commit) {
    std::string message = R"({"audio_base_64":")" + encoding::base64(pcm) + "\",";
    if (commit) message += R"("commit":true,)";
    message += R"("message_type":"input_audio_chunk","sample_rate":16000})";
    return message;
}

namespace {

// A missing or non-string type becomes an empty string, which equals none of the types the callers
// compare with, so such a message is passed over.
std::string message_type(const json::Value& message) {
    auto it = message.find("message_type");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> non_blank_text(const json::Value& message) {
    auto it = message.find("text");
    if (it == message.end() || !it->is_string() || text::is_blank(it->get_ref<const std::string&>()))
        return std::nullopt;
    return text::trimmed(it->get_ref<const std::string&>());
}

}  // namespace

bool parse_realtime_session_started(std::string_view message) {
    auto parsed = parse_message_object(message);
    return parsed && message_type(*parsed) == "session_started";
}

// Returns nullopt for a message of another type or one that does not parse. The `message` key
// takes precedence: once it is present `error` is not consulted, and a `message` that is not a
// string leaves the "unknown" text in place.
std::optional<std::string> parse_realtime_error(std::string_view message) {
    auto parsed = parse_message_object(message);
    if (!parsed || message_type(*parsed) != "error") return std::nullopt;
    std::string text = "unknown ElevenLabs Realtime STT error";
    if (auto it = parsed->find("message"); it != parsed->end()) {
        if (it->is_string()) text = it->get<std::string>();
    } else if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
        text = error->get<std::string>();
    }
    return "ElevenLabs Realtime STT returned an error: " + text;
}

// Blank pieces leave the buffer untouched, so they add no stray space. "Hello" and " world " give
// "Hello world"; a buffer that already ends in white space gets no second separator.
void append_partial_text(std::string& buffer, std::string_view piece) {
    const std::string_view kept = text::trim(piece);
    if (kept.empty()) return;
    if (!buffer.empty() && !ends_with_white_space(buffer)) buffer.push_back(' ');
    buffer.append(kept);
}

// Send failures arrive as plain text, so the test looks for known phrases, ignoring ASCII case.
// LiveSession relies on it to tell a closed connection, after which it still finalises, from a
// send error that fails the call. A change in the wording of those errors would turn the first
// into the second.
bool is_elevenlabs_realtime_closed_error(std::string_view error) {
    const std::string lower = text::to_lower_ascii(error);
    for (std::string_view mark : {"sending after closing", "already closed", "connection closed"})
        if (lower.find(mark) != std::string::npos) return true;
    return false;
}

std::string describe_close_frame(const net::WsClose& frame) {
    if (!frame.code) return "None";
    return "Some(code=" + std::to_string(*frame.code) + " reason=" + text::debug_string(frame.reason) + ")";
}

namespace {

// Past its budget the event is not emitted and the call fails.
Status emit(AppHandle* app, const std::optional<std::string>& turn_id, RealtimeTranscript& transcript,
            std::optional<std::string> delta, bool is_final) {
    const TranscriptEvent event{turn_id, transcript.latest, std::move(delta), is_final};
    ORVANE_TRY_STATUS(transcript.budget.charge_event(event));
    if (app) emit_transcript_event(*app, event);
    return success();
}

}  // namespace

// Each partial replaces the one before it, because `latest` is rebuilt from `committed` every
// time. With "Hello" committed, the partials "wor" and "world" give "Hello wor" and then "Hello
// world". A committed segment extends `committed` itself and drops the pending partial from
// `latest`. Messages that do not parse, have no text or are of another type change nothing and
// return false.
Result<bool> handle_realtime_message(std::string_view message, AppHandle* app,
                                     const std::optional<std::string>& turn_id, RealtimeTranscript& transcript,
                                     bool finalising) {
    // Must come before the text test below: an error message without a `text` field would
    // otherwise be passed over as empty.
    if (auto error = parse_realtime_error(message)) return fail(*error);
    auto parsed = parse_message_object(message);
    if (!parsed) return false;
    const std::string type = message_type(*parsed);
    auto text = non_blank_text(*parsed);
    if (!text) return false;
    if (type == "partial_transcript") {
        // The budget is checked before the text is joined, so a refused segment leaves the
        // transcript as it was.
        ORVANE_TRY_STATUS(transcript.budget.check_held(transcript.committed.size() + text->size()));
        transcript.latest = transcript.committed;
        append_partial_text(transcript.latest, *text);
        ORVANE_TRY_STATUS(emit(app, turn_id, transcript, *text, false));
        return false;
    }
    if (type == "committed_transcript" || type == "committed_transcript_with_timestamps") {
        ORVANE_TRY_STATUS(transcript.budget.check_held(transcript.committed.size() + text->size()));
        append_partial_text(transcript.committed, *text);
        transcript.latest = transcript.committed;
        // While finalising, this event is the final one, and the true returned below tells
        // final_wait to stop without emitting another.
        ORVANE_TRY_STATUS(emit(app, turn_id, transcript, std::nullopt, finalising));
        return finalising;
    }
    return false;
}

namespace {

// How the connection and the audio it carries are named in failures.
constexpr const char* kService = "ElevenLabs Realtime STT";

// Holds the state of one live call. run must go through its steps in order: connect fills feed_,
// selector_ is built over it, and stream needs subscription_ as well. Members are destroyed in
// reverse order of declaration, so selector_ goes before the feed it was built on. The app and the
// audio state are held by reference and must outlive the session.
class LiveSession {
public:
    // model_ reads request_, not the parameter, which has been moved from by then. This depends on
    // request_ being declared before model_, since members are initialised in declaration order. A
    // blank model id counts as unset.
    LiveSession(AppHandle& app, audio::AudioRuntimeState& state, ElevenLabsSttRequest request, LiveTimings timings)
        : app_(app),
          state_(state),
          request_(std::move(request)),
          timings_(timings),
          model_(request_.model_id && !text::is_blank(*request_.model_id) ? *request_.model_id
                                                                          : std::string(kDefaultRealtimeModel)) {}

    asio::awaitable<Result<ElevenLabsTranscriptResult>> run(std::string base) {
        auto requesting = create_realtime_token(base, request_.api_key);
        ORVANE_CO_TRY(token, co_await std::move(requesting));
        ORVANE_CO_TRY(url, build_realtime_url(base, model_, request_.language_code, token));
        auto connecting = connect(url);
        ORVANE_CO_TRY_STATUS(co_await std::move(connecting));
        selector_.emplace(*feed_, timings_.selection_seed);
        auto starting = await_session_start();
        ORVANE_CO_TRY_STATUS(co_await std::move(starting));
        log::line("stt: elevenlabs realtime session started turn_id=" + turn_id_text());

        // Done only once the session has started, so no audio is sent to a provider that is not
        // ready for it. The snapshot goes out as the first chunk, ahead of anything the
        // subscription delivers.
        ORVANE_CO_TRY(snapshot, audio::snapshot_and_subscribe(state_));
        subscription_.emplace(std::move(snapshot.subscription));
        if (!snapshot.pcm_le_bytes.empty()) {
            // The size has to be taken before the bytes are moved into send_chunk.
            audio_bytes_ = snapshot.pcm_le_bytes.size();
            auto sending = send_chunk(std::move(snapshot.pcm_le_bytes), false);
            const Status sent = co_await std::move(sending);
            if (!sent) {
                // A closed connection is not a failure here. closed_ stops further sends, but the
                // call goes on through stream and finalise, so text the provider has already sent
                // can still become the result.
                if (!is_elevenlabs_realtime_closed_error(sent.error())) co_return sent.failure();
                log::line("stt: elevenlabs realtime closed during initial audio send: " + sent.error());
                closed_ = true;
            }
        }
        auto streaming = stream();
        ORVANE_CO_TRY_STATUS(co_await std::move(streaming));
        co_return co_await finalise();
    }

private:
    asio::awaitable<Status> connect(const std::string& url) {
        auto handshake = net::WsHandshakeRequest::from_url(url);
        if (!handshake) co_return fail("failed to build ElevenLabs Realtime request: " + handshake.error());
        auto connecting = connect_feed(std::move(*handshake), timings_, kService);
        ORVANE_CO_TRY(feed, co_await std::move(connecting));
        log::line("stt: elevenlabs realtime connected turn_id=" + turn_id_text());
        feed_ = std::move(feed);
        co_return success();
    }

    // One deadline covers the whole wait, so unrelated messages do not extend it. The awaited
    // value has three levels: an empty one means the deadline passed, an inner failure means the
    // read failed, and otherwise it holds a message. Text that is neither the start nor an error
    // is skipped.
    asio::awaitable<Status> await_session_start() {
        const auto deadline = LiveClock::now() + timings_.session_start_timeout;
        for (;;) {
            auto waiting = selector_->next_message_until(deadline);
            auto message = co_await std::move(waiting);
            if (!message) co_return fail("timed out waiting for ElevenLabs Realtime session start");
            if (!*message) co_return read_error(message->error());
            const net::WsMessage& received = message->value();
            if (const auto* text_message = std::get_if<net::WsText>(&received)) {
                if (parse_realtime_session_started(text_message->data)) co_return success();
                if (auto error = parse_realtime_error(text_message->data)) co_return fail(*error);
            } else if (const auto* close = std::get_if<net::WsClose>(&received)) {
                co_return fail("ElevenLabs Realtime STT closed before session start: " + describe_close_frame(*close));
            } else if (std::holds_alternative<net::WsEnd>(received)) {
                co_return fail("ElevenLabs Realtime STT closed before session start");
            }
        }
    }

    // Runs until the call should finalise.
    asio::awaitable<Status> stream() {
        // Ticks matter because a capture that has been switched off may deliver no more chunks;
        // on_tick notices the stop without one.
        selector_->start_ticks(timings_.tick);
        for (;;) {
            auto waiting = selector_->next(*subscription_);
            LiveEvent event = co_await std::move(waiting);
            // Each handler answers the same question: true ends the loop and leads to finalise,
            // false waits for the next event, and a failure ends the call without finalising.
            Result<bool> finalise = false;
            if (std::holds_alternative<TickEvent>(event)) {
                finalise = on_tick();
            } else if (auto* chunk = std::get_if<audio::ChunkMessage>(&event)) {
                auto forwarding = on_chunk(std::move(*chunk));
                finalise = co_await std::move(forwarding);
            } else {
                finalise = on_message(std::get<Result<net::WsMessage>>(event));
            }
            if (!finalise) co_return finalise.failure();
            if (finalise.value()) co_return success();
        }
    }

    // stop_ persists between ticks and gets the capture flag, the current time and the grace
    // period, so the end of capture is judged over several ticks and not by one reading.
    Result<bool> on_tick() {
        ORVANE_TRY(capturing, audio::capture_is_enabled(state_));
        return stop_.grace_over(capturing, LiveClock::now(), timings_.stop_grace);
    }

    asio::awaitable<Result<bool>> on_chunk(audio::ChunkMessage chunk) {
        // The audio source has ended, so nothing more can come and the call should finalise.
        if (chunk.kind == audio::ChunkMessage::Kind::closed) co_return true;
        // Chunks lost by falling behind are neither sent nor counted.
        if (chunk.kind != audio::ChunkMessage::Kind::chunk || chunk.samples.empty()) co_return false;
        std::string bytes = pcm_le_bytes(chunk.samples);
        // Counted before the closed_ test and before the send, so the total is the audio received
        // from the capture, whether or not it reached the provider.
        audio_bytes_ += bytes.size();
        if (closed_) co_return false;
        auto sending = send_chunk(std::move(bytes), false);
        const Status sent = co_await std::move(sending);
        if (sent) co_return false;
        if (!is_elevenlabs_realtime_closed_error(sent.error())) co_return sent.failure();
        log::line("stt: elevenlabs realtime closed while streaming audio: " + sent.error());
        // Returning true ends streaming at once, and closed_ makes finalise skip the commit that
        // could not be delivered.
        closed_ = true;
        co_return true;
    }

    Result<bool> on_message(const Result<net::WsMessage>& message) {
        if (!message) return read_error(message.error());
        const net::WsMessage& received = message.value();
        if (const auto* text_message = std::get_if<net::WsText>(&received)) {
            // With finalising false the handler can only return false or fail, so its value
            // carries nothing. A segment committed during streaming is kept and emitted, but does
            // not end the call.
            ORVANE_TRY(ignored,
                       handle_realtime_message(text_message->data, &app_, request_.turn_id, transcript_, false));
            (void)ignored;
            return false;
        }
        if (const auto* close = std::get_if<net::WsClose>(&received)) {
            log::line("stt: elevenlabs realtime websocket closed frame=" + describe_close_frame(*close));
            closed_ = true;
            return true;
        }
        return std::holds_alternative<net::WsEnd>(received);
    }

    // The commit asks for the text of audio that is still pending. It is skipped on a closed
    // connection, and a closed error while sending it is only logged. In both cases final_wait
    // still runs, since it can return what was gathered earlier.
    asio::awaitable<Result<ElevenLabsTranscriptResult>> finalise() {
        if (audio_bytes_ == 0) co_return fail("no captured audio is available");
        log::line("stt: elevenlabs realtime finalizing audio_bytes=" + std::to_string(audio_bytes_));
        if (!closed_) {
            auto sending = send_chunk(std::string(), true);
            const Status sent = co_await std::move(sending);
            if (!sent) {
                if (!is_elevenlabs_realtime_closed_error(sent.error())) co_return sent.failure();
                log::line("stt: elevenlabs realtime closed before final commit: " + sent.error());
            }
        }
        co_return co_await final_wait();
    }

    // There are two ways to succeed. A segment committed in time returns at once, its final event
    // already emitted by handle_realtime_message. A timeout, a close frame or the end of the
    // stream leaves the loop instead, and the latest text, even if it is only a partial, is
    // emitted below as final. Either way a successful call emits one final event.
    asio::awaitable<Result<ElevenLabsTranscriptResult>> final_wait() {
        const auto deadline = LiveClock::now() + timings_.final_wait;
        for (;;) {
            auto waiting = selector_->next_message_until(deadline);
            auto message = co_await std::move(waiting);
            if (!message) break;
            if (!*message) co_return read_error(message->error());
            const net::WsMessage& received = message->value();
            if (const auto* text_message = std::get_if<net::WsText>(&received)) {
                ORVANE_CO_TRY(committed,
                              handle_realtime_message(text_message->data, &app_, request_.turn_id, transcript_, true));
                if (committed) co_return result();
            } else if (const auto* close = std::get_if<net::WsClose>(&received)) {
                log::line("stt: elevenlabs realtime websocket closed during final read frame=" +
                          describe_close_frame(*close));
                break;
            } else if (std::holds_alternative<net::WsEnd>(received)) {
                break;
            }
        }
        // Reached only without a commit in time. If no text was ever received, the call fails
        // rather than returning an empty transcript.
        if (text::is_blank(transcript_.latest)) {
            log::line("stt: elevenlabs realtime no transcript audio_bytes=" + std::to_string(audio_bytes_));
            co_return fail("ElevenLabs Realtime STT returned no transcript");
        }
        ORVANE_CO_TRY_STATUS(emit(&app_, request_.turn_id, transcript_, std::nullopt, true));
        log::line("stt: elevenlabs realtime transcript received audio_bytes=" + std::to_string(audio_bytes_) +
                  " chars=" + std::to_string(text::count_scalars(transcript_.latest)));
        co_return result();
    }

    asio::awaitable<Status> send_chunk(std::string pcm, bool commit) {
        // An empty chunk is worth sending only when it carries the commit.
        if (pcm.empty() && !commit) co_return success();
        auto sending = stream_audio_message(*feed_, build_chunk_message(pcm, commit), kService);
        co_return co_await std::move(sending);
    }

    static Failure read_error(const std::string& cause) {
        return fail("failed to read ElevenLabs Realtime message: " + cause);
    }

    std::string turn_id_text() const { return text::debug_quote(request_.turn_id); }

    // The language is the one asked for in the request, not one reported by the provider, so it
    // stays unset when the request named none.
    ElevenLabsTranscriptResult result() const { return {transcript_.latest, request_.language_code, audio_bytes_}; }

    AppHandle& app_;
    audio::AudioRuntimeState& state_;
    ElevenLabsSttRequest request_;
    LiveTimings timings_;
    std::string model_;

    // Empty until connect has succeeded; send_chunk and selector_ dereference it without a test.
    std::unique_ptr<MessageFeed> feed_;
    std::optional<SourceSelector> selector_;
    std::optional<audio::Subscription> subscription_;
    RealtimeTranscript transcript_;
    std::uint64_t audio_bytes_ = 0;
    // Set when a send fails as closed or a close frame arrives while streaming. It stops later
    // sends but not reads.
    bool closed_ = false;
    CaptureStop stop_;
};

}  // namespace

asio::awaitable<Result<ElevenLabsTranscriptResult>> transcribe_capture_stream(AppHandle& app,
                                                                              audio::AudioRuntimeState& state,
                                                                              ElevenLabsSttRequest request,
                                                                              std::string base, LiveTimings timings) {
    // The session owns the connection and the subscription: both go when
    // this call ends, whichever way it ends.
    LiveSession session(app, state, std::move(request), timings);
    auto running = session.run(std::move(base));
    co_return co_await std::move(running);
}

asio::awaitable<Result<ElevenLabsTranscriptResult>> transcribe_live_audio(AppHandle& app,
                                                                          audio::AudioRuntimeState& state,
                                                                          ElevenLabsSttRequest request,
                                                                          std::string base, LiveTimings timings) {
    if (text::is_blank(request.api_key)) co_return fail("ElevenLabs API key cannot be empty");
    // Logged before the request is moved into the stream below, after which its turn id could not
    // be relied on.
    log::line("stt: elevenlabs realtime request turn_id=" + text::debug_quote(request.turn_id));
    auto streaming = transcribe_capture_stream(app, state, std::move(request), std::move(base), timings);
    co_return co_await std::move(streaming);
}

}  // namespace orvane::stt::elevenlabs
