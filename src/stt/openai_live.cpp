/*
 * Streams captured audio to OpenAI's realtime transcription while the user speaks, and emits
 * transcript events as the text comes back. A session connects, configures the provider, sends the
 * audio captured so far and then loops over ticks, chunks and messages. Ticks decide when to
 * commit the sent audio, and messages update the transcript by item. When capture has stopped, a
 * last commit is sent and the answers are awaited up to a deadline. Two counters tie this
 * together: the bytes sent since the last commit and the commits not yet answered.
 */
#include "stt/openai_live.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/module.hpp"
#include "lib/encoding.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "lib/providers.hpp"
#include "lib/text.hpp"
#include "stt/common.hpp"

namespace orvane::stt::openai {

namespace asio = boost::asio;

std::string build_live_session_update_message(std::string_view model, const std::optional<std::string>& language,
                                              const std::optional<std::string>& delay) {
    // json::Value keeps its keys sorted, which is the order the message is
    // written in.
    json::Value transcription{{"model", std::string(model)}};
    if (language && !text::is_blank(*language)) transcription["language"] = text::trimmed(*language);
    // The delay setting is sent for the default live model alone; for other models the key is left
    // out, even if the caller gave one.
    if (model == kDefaultLiveModel) {
        static constexpr std::array<std::string_view, 5> accepted{"minimal", "low", "medium", "high", "xhigh"};
        const std::string wanted = delay ? text::trimmed(*delay) : std::string();
        const bool known = std::find(accepted.begin(), accepted.end(), wanted) != accepted.end();
        // The comparison is exact after trimming: " low " is sent as "low", while "LOW", an
        // unknown word or no value at all becomes "high".
        transcription["delay"] = known ? wanted : std::string("high");
    }
    // Turn detection is sent as an explicit null, which switches off the provider's own. The
    // buffer is then committed by this session's commit messages, and commits_outstanding_ counts
    // on that.
    json::Value input{{"format", {{"type", "audio/pcm"}, {"rate", kSentRate}}},
                      {"noise_reduction", {{"type", "near_field"}}},
                      {"transcription", std::move(transcription)},
                      {"turn_detection", nullptr}};
    json::Value message{{"type", "session.update"},
                        {"session", {{"type", "transcription"}, {"audio", {{"input", std::move(input)}}}}}};
    return json::dump(message);
}

std::string build_append_message(std::string_view pcm_24khz) {
    // The JSON is put together by hand, which is sound because base64 text has no character that
    // needs escaping.
    return R"({"audio":")" + encoding::base64(pcm_24khz) + R"(","type":"input_audio_buffer.append"})";
}

namespace {

// Reads a little-endian sample; index must be below pcm.size() / 2. Going through uint8_t keeps a
// negative char from spreading its sign into the other byte: bytes 0x34 0xFF give 0xFF34, which is
// -204.
std::int16_t sample_at(std::string_view pcm, std::size_t index) {
    const auto low = static_cast<std::uint8_t>(pcm[2 * index]);
    const auto high = static_cast<std::uint8_t>(pcm[2 * index + 1]);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

// The inverse of sample_at: -204 is written as 0x34 0xFF. The shift works on the unsigned value,
// so no sign bits come in.
void put_sample(std::string& out, std::int16_t sample) {
    const auto v = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

// Resamples by linear interpolation: each output sample is placed on the source's time line and
// mixed from its two neighbours. No state is kept between calls, so each piece of audio is
// converted by itself.
Result<std::string> resample_pcm16_mono(std::string_view pcm, std::uint32_t source_rate, std::uint32_t target_rate) {
    if (pcm.size() % 2 != 0) return fail("PCM buffer must contain 16-bit samples");
    if (source_rate == 0 || target_rate == 0) return fail("sample rates must be positive");
    if (source_rate == target_rate) return std::string(pcm);
    const std::uint64_t n = pcm.size() / 2;
    if (n == 0) return std::string();
    // Rounds down: from 16000 to 24000, 4 samples give 6 and 3 samples give 4.
    const std::uint64_t m = n * target_rate / source_rate;
    std::string out;
    out.reserve(m * 2);
    for (std::uint64_t i = 0; i < m; ++i) {
        // The position is kept as a whole number in units of 1/target_rate, so no rounding error
        // builds up over a long buffer. From 16000 to 24000, output 2 has position 32000, so k is
        // 1 and the fraction is 8000/24000, a third of the way from sample 1 to sample 2.
        const std::uint64_t position = i * source_rate;
        const std::uint64_t k = position / target_rate;
        const float fraction = static_cast<float>(position - k * target_rate) / static_cast<float>(target_rate);
        const std::uint64_t left = std::min(k, n - 1);
        // The last sample has no right neighbour and stands in for it, so the value is held. With
        // 4 samples turned into 6, output 5 falls at 3.33 and repeats sample 3.
        const std::uint64_t right = std::min(left + 1, n - 1);
        const float a = sample_at(pcm, left);
        const float b = sample_at(pcm, right);
        const float value = std::round(a + fraction * (b - a));
        put_sample(out, static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f)));
    }
    return out;
}

namespace {

bool has_type(const json::Value& event, std::string_view type) {
    auto it = event.find("type");
    return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

std::optional<std::string> text_member(const json::Value& event, std::string_view key) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Shared by the events whose text arrives as a whole piece. A blank text counts as absent, so such
// an event changes nothing.
std::optional<std::string> trimmed_member_of_type(std::string_view message, std::string_view type,
                                                  std::string_view key) {
    auto event = parse_message_object(message);
    if (!event || !has_type(*event, type)) return std::nullopt;
    auto value = text_member(*event, key);
    if (!value || text::is_blank(*value)) return std::nullopt;
    return text::trimmed(*value);
}

}  // namespace

std::optional<std::string> parse_error_message(std::string_view message) {
    auto event = parse_message_object(message);
    if (!event || !has_type(*event, "error")) return std::nullopt;
    auto error = event->find("error");
    // Without an "error" member the event is not reported as an error. With one that is no object
    // or has no message text, the fallback wording is used.
    if (error == event->end()) return std::nullopt;
    std::optional<std::string> text;
    if (error->is_object()) text = text_member(*error, "message");
    return "OpenAI Realtime transcription returned an error: " + text.value_or("unknown OpenAI Realtime error");
}

std::optional<std::string> parse_transcript_delta(std::string_view message) {
    auto event = parse_message_object(message);
    if (!event || !has_type(*event, "conversation.item.input_audio_transcription.delta")) return std::nullopt;
    auto delta = text_member(*event, "delta");
    // Only an empty delta is dropped, and nothing is trimmed: a delta such as " world" carries the
    // space that separates it from the text before, and push_delta appends it as it is.
    if (!delta || delta->empty()) return std::nullopt;
    return delta;
}

std::optional<std::string> parse_transcript_segment(std::string_view message) {
    return trimmed_member_of_type(message, "conversation.item.input_audio_transcription.segment", "text");
}

std::optional<std::string> parse_completed_transcript(std::string_view message) {
    return trimmed_member_of_type(message, "conversation.item.input_audio_transcription.completed", "transcript");
}

// Does not look at the event's type, so callers use it after a parser has recognised the message.
// An empty id counts as none.
std::optional<std::string> parse_event_item_id(std::string_view message) {
    auto event = parse_message_object(message);
    if (!event) return std::nullopt;
    auto id = text_member(*event, "item_id");
    if (!id || id->empty()) return std::nullopt;
    return id;
}

// Recognises the error by its wording, ignoring ASCII case. It is given the text from
// parse_error_message, whose fixed prefix contains none of these marks, so a match comes from the
// provider's own words.
bool is_recoverable_audio_buffer_error(std::string_view error) {
    const std::string lower = text::to_lower_ascii(error);
    for (std::string_view mark : {"audio buffer", "input_audio_buffer", "buffer is empty", "buffer too small"})
        if (lower.find(mark) != std::string::npos) return true;
    return false;
}

void append_partial_text(std::string& target, std::string_view piece) {
    // "Hello" and "world" join as "Hello world", and so do "Hello " and "world". An empty target
    // gets no leading space.
    if (!target.empty() && !ends_with_white_space(target)) target.push_back(' ');
    target.append(piece);
}

std::string TranscriptParts::key_for(const std::optional<std::string>& item_id) {
    if (item_id && !item_id->empty()) return *item_id;
    // Each event without an id gets a new key, so it becomes a part of its own and cannot
    // overwrite another one.
    return "fallback-" + std::to_string(keyless_events_++);
}

std::string& TranscriptParts::part_of(const std::string& key) {
    auto [part, created] = parts_.try_emplace(key);
    if (created) {
        // The joined text so far is what comes before the new last part.
        before_last_ = combined_;
        order_.push_back(key);
        // The key is counted as well as the text, so a provider that opens many items with no text
        // still runs into the held limit.
        held_bytes_ += key.size();
    }
    return part->second;
}

void TranscriptParts::set_part(const std::string& key, std::string text) {
    std::string& part = part_of(key);
    // The old size is part of held_bytes_, so taking it off first cannot go below zero. It must be
    // read before the text is replaced.
    held_bytes_ = held_bytes_ - part.size() + text.size();
    part = std::move(text);
    rejoin_after_change_of(key);
}

void TranscriptParts::push_delta(const std::optional<std::string>& item_id, std::string_view text) {
    const std::string key = key_for(item_id);
    std::string& part = part_of(key);
    part.append(text);
    held_bytes_ += text.size();
    rejoin_after_change_of(key);
}

void TranscriptParts::push_segment(const std::optional<std::string>& item_id, std::string_view text) {
    const std::string key = key_for(item_id);
    std::string& part = part_of(key);
    const std::size_t before = part.size();
    append_partial_text(part, text);
    // Measured as growth, because append_partial_text may have added a space besides the piece.
    held_bytes_ += part.size() - before;
    rejoin_after_change_of(key);
}

void TranscriptParts::complete(const std::optional<std::string>& item_id, std::string_view text) {
    // The completed text replaces what deltas and segments had built up under the same id, so the
    // provider's final wording wins.
    set_part(key_for(item_id), std::string(text));
}

// Rebuilds combined_ with as little joining as possible. With the parts "Hello" and "world",
// before_last_ is "Hello"; a change of the last part to "world!" joins just that one again and
// gives "Hello world!". The part must already be in order_, which part_of sees to, because
// order_.back() needs an entry.
void TranscriptParts::rejoin_after_change_of(const std::string& key) {
    auto join_part = [this](std::string& out, const std::string& part_key) {
        const std::string_view kept = text::trim(parts_.at(part_key));
        // Blank parts are skipped, so an item that has no text yet leaves no extra space in the
        // transcript.
        if (!kept.empty()) append_partial_text(out, kept);
    };
    // A part before the last changed: everything before the last is joined again.
    if (key != order_.back()) {
        before_last_.clear();
        for (std::size_t i = 0; i + 1 < order_.size(); ++i) join_part(before_last_, order_[i]);
    }
    combined_ = before_last_;
    join_part(combined_, order_.back());
}

std::uint64_t live_chunk_duration_ms(std::optional<std::uint64_t> chunk_ms) {
    // No value gives 2000, 500 is raised to 1000 and 10000 is lowered to 3000.
    return std::clamp<std::uint64_t>(chunk_ms.value_or(2000), 1000, 3000);
}

namespace {

// How the connection and the audio it carries are named in failures.
constexpr const char* kService = "OpenAI Realtime transcription";

// One live transcription from connect to result, meant for a single run(). Members are filled in
// stages: run() sets the feed and the subscription, and stream() sets the selector, so the later
// steps depend on that order.
class LiveSession {
public:
    // The initialisers read members set before them: model_ and chunk_duration_ need request_, and
    // chunk_size_ needs chunk_duration_. The declaration order below must keep this. A duration of
    // 2000 ms gives 64000 bytes, which is two seconds of 16-bit mono samples at 16 kHz.
    LiveSession(AppHandle& app, audio::AudioRuntimeState& state, OpenAiRealtimeSttRequest request, LiveTimings timings)
        : app_(app),
          state_(state),
          request_(std::move(request)),
          timings_(timings),
          model_(request_.model && !text::is_blank(*request_.model) ? *request_.model : std::string(kDefaultLiveModel)),
          chunk_duration_(live_chunk_duration_ms(request_.live_chunk_ms)),
          chunk_size_(chunk_duration_.count() * 32) {}

    asio::awaitable<Result<OpenAiTranscriptResult>> run(std::string base) {
        auto connecting = connect(std::move(base));
        ORVANE_CO_TRY(feed, co_await std::move(connecting));
        feed_ = std::move(feed);
        // The configuration goes out before any audio, so the provider knows the format, model and
        // language when the first samples arrive.
        auto configuring = feed_->send_text(
            build_live_session_update_message(model_, request_.language_code, request_.transcription_delay));
        const Status configured = co_await std::move(configuring);
        if (!configured) co_return fail("failed to configure OpenAI Realtime transcription: " + configured.error());

        ORVANE_CO_TRY(snapshot, audio::snapshot_and_subscribe(state_));
        subscription_.emplace(std::move(snapshot.subscription));
        // The audio captured so far counts towards the first commit and is sent before any live
        // chunk, which keeps the samples in order. Both counts are taken before the bytes are
        // moved away.
        bytes_since_commit_ = snapshot.pcm_le_bytes.size();
        if (!snapshot.pcm_le_bytes.empty()) {
            audio_bytes_ += snapshot.pcm_le_bytes.size();
            auto sending = send_append(std::move(snapshot.pcm_le_bytes));
            ORVANE_CO_TRY_STATUS(co_await std::move(sending));
        }
        co_return co_await stream();
    }

private:
    // carry_on keeps the loop going, final_phase leaves it for the last commit, and finished means
    // that the final event has been emitted and the result can be returned.
    enum class Step { carry_on, final_phase, finished };

    asio::awaitable<Result<std::unique_ptr<MessageFeed>>> connect(std::string base) {
        auto handshake = net::WsHandshakeRequest::from_url(websocket_base(base) + "/v1/realtime?intent=transcription");
        if (!handshake) co_return fail("failed to build OpenAI Realtime request: " + handshake.error());
        const Status header = handshake->add_header("Authorization", "Bearer " + request_.api_key);
        if (!header) co_return fail("failed to build OpenAI auth header: " + header.error());
        auto connecting = connect_feed(std::move(*handshake), timings_, kService);
        ORVANE_CO_TRY(feed, co_await std::move(connecting));
        log::line("stt: openai realtime connected turn_id=" + text::debug_quote(request_.turn_id));
        co_return std::move(feed);
    }

    asio::awaitable<Result<OpenAiTranscriptResult>> stream() {
        SourceSelector selector(*feed_, timings_.selection_seed);
        // Points at a local of this coroutine. final_phase() uses it, and that is sound because it
        // is awaited from here, while the selector is still alive.
        selector_ = &selector;
        selector.start_ticks(timings_.tick);
        next_commit_ = LiveClock::now() + chunk_duration_;
        for (;;) {
            auto waiting = selector.next(*subscription_);
            LiveEvent event = co_await std::move(waiting);
            // A placeholder, as the type needs a value; each branch below replaces it before it is
            // read.
            Result<Step> step = fail("");
            if (std::holds_alternative<TickEvent>(event)) {
                auto ticking = on_tick();
                step = co_await std::move(ticking);
            } else if (auto* chunk = std::get_if<audio::ChunkMessage>(&event)) {
                auto forwarding = on_chunk(std::move(*chunk));
                step = co_await std::move(forwarding);
            } else {
                step = on_message(std::move(std::get<Result<net::WsMessage>>(event)), false);
            }
            if (!step) co_return step.failure();
            if (step.value() == Step::finished) co_return result();
            if (step.value() == Step::final_phase) break;
        }
        co_return co_await final_phase();
    }

    asio::awaitable<Result<Step>> on_tick() {
        ORVANE_CO_TRY(capturing, audio::capture_is_enabled(state_));
        const auto now = LiveClock::now();
        // Asked on each tick, also while capture is on, because that is what resets the grace. A
        // short pause in capture therefore does not end the session.
        if (stop_.grace_over(capturing, now, timings_.stop_grace)) co_return Step::final_phase;
        if (!capturing) co_return Step::carry_on;
        // A commit waits until the previous one is answered, a full chunk has been sent and the
        // interval has passed. With a chunk of 2000 ms, 63000 bytes are not enough even if the
        // time is up; they stay counted and go with a later commit.
        if (commits_outstanding_ == 0 && bytes_since_commit_ >= chunk_size_ && now >= next_commit_) {
            auto committing = commit();
            ORVANE_CO_TRY_STATUS(co_await std::move(committing));
            next_commit_ = LiveClock::now() + chunk_duration_;
        }
        co_return Step::carry_on;
    }

    asio::awaitable<Result<Step>> on_chunk(audio::ChunkMessage chunk) {
        // A closed source will bring no more audio, so the session goes straight to the last
        // commit without waiting for the grace.
        if (chunk.kind == audio::ChunkMessage::Kind::closed) co_return Step::final_phase;
        // Chunks lost by falling behind are gone; the provider gets the rest.
        if (chunk.kind != audio::ChunkMessage::Kind::chunk || chunk.samples.empty()) co_return Step::carry_on;
        std::string bytes = pcm_le_bytes(chunk.samples);
        audio_bytes_ += bytes.size();
        bytes_since_commit_ += bytes.size();
        auto sending = send_append(std::move(bytes));
        ORVANE_CO_TRY_STATUS(co_await std::move(sending));
        co_return Step::carry_on;
    }

    // Handles one message of the receiving half. Ending the stream or the
    // time running out is the caller's matter.
    Result<Step> on_message(Result<net::WsMessage> message, bool waiting) {
        if (!message) return fail("failed to read OpenAI Realtime message: " + message.error());
        // The provider closing early is no error here: final_phase() still tries to commit, and
        // fails if that cannot be sent.
        if (std::holds_alternative<net::WsEnd>(message.value())) return Step::final_phase;
        const auto* text_message = std::get_if<net::WsText>(&message.value());
        if (!text_message) return Step::carry_on;
        return on_provider_event(text_message->data, waiting);
    }

    Result<Step> on_provider_event(const std::string& message, bool waiting) {
        // The parsers are tried in turn and the first match decides; each of them demands its own
        // event type, so a message matches one at most. Events of other types change nothing.
        if (auto error = parse_error_message(message)) {
            // A complaint about the audio buffer, such as one that is too small to commit, costs
            // no text already received, so the session goes on.
            if (is_recoverable_audio_buffer_error(*error)) return Step::carry_on;
            return fail(*error);
        }
        if (auto delta = parse_transcript_delta(message)) {
            parts_.push_delta(parse_event_item_id(message), *delta);
            // The joined transcript is refreshed before the event is emitted, because the event
            // carries the whole text as well as the new piece.
            ORVANE_TRY_STATUS(take_combined());
            ORVANE_TRY_STATUS(emit(*delta, false));
            return Step::carry_on;
        }
        if (auto segment = parse_transcript_segment(message)) {
            parts_.push_segment(parse_event_item_id(message), *segment);
            ORVANE_TRY_STATUS(take_combined());
            ORVANE_TRY_STATUS(emit(*segment, false));
            return Step::carry_on;
        }
        if (auto completed = parse_completed_transcript(message)) {
            parts_.complete(parse_event_item_id(message), *completed);
            ORVANE_TRY_STATUS(take_combined());
            // The count is unsigned, so a completion that answers no counted commit must not take
            // it below zero.
            if (commits_outstanding_ > 0) --commits_outstanding_;
            return on_completed(waiting);
        }
        return Step::carry_on;
    }

    Status take_combined() {
        // Checked before the joined text is copied, so a failure leaves transcript_ as it was.
        ORVANE_TRY_STATUS(budget_.check_held(parts_.held_bytes()));
        transcript_ = parts_.combined();
        return success();
    }

    Result<Step> on_completed(bool waiting) {
        bool finished = commits_outstanding_ == 0;
        // While still streaming, an answer ends the session only if capture is off and no sent
        // audio is uncommitted. With capture off and 3200 bytes uncommitted, this event is not
        // final, and the grace leads to the last commit. In the final wait capture is not asked,
        // since no more audio will be sent.
        if (!waiting) {
            ORVANE_TRY(capturing, audio::capture_is_enabled(state_));
            finished = finished && !capturing && bytes_since_commit_ == 0;
        }
        ORVANE_TRY_STATUS(emit(std::nullopt, finished));
        if (!finished) return Step::carry_on;
        if (waiting) log_transcript_received();
        return Step::finished;
    }

    asio::awaitable<Result<OpenAiTranscriptResult>> final_phase() {
        // Without any audio there is nothing to transcribe, so this fails at once instead of
        // waiting for the deadline.
        if (audio_bytes_ == 0) co_return fail("no captured audio is available");
        log::line("stt: openai realtime final commit audio_bytes=" + std::to_string(audio_bytes_));
        auto committing = commit();
        ORVANE_CO_TRY_STATUS(co_await std::move(committing));
        // Reached with no commit outstanding when all audio was already committed and answered, as
        // commit() then sends nothing. The text in hand is complete and no wait is needed.
        if (commits_outstanding_ == 0 && !text::is_blank(transcript_)) co_return finish_with_transcript();

        const auto deadline = LiveClock::now() + timings_.final_wait;
        for (;;) {
            auto waiting = selector_->next_message_until(deadline);
            auto message = co_await std::move(waiting);
            // The deadline and the end of the stream both lead to the check below, where text
            // already received still counts. A read error is not caught here: on_message turns it
            // into a failure of the whole call.
            if (!message || (message->ok() && std::holds_alternative<net::WsEnd>(message->value()))) break;
            ORVANE_CO_TRY(step, on_message(std::move(*message), true));
            if (step == Step::finished) co_return result();
        }
        // Some commits may be unanswered at this point; the text that did arrive is returned as
        // the final transcript rather than lost.
        if (!text::is_blank(transcript_)) co_return finish_with_transcript();
        log::line("stt: openai realtime no transcript audio_bytes=" + std::to_string(audio_bytes_));
        co_return fail("OpenAI Realtime transcription returned no transcript");
    }

    Result<OpenAiTranscriptResult> finish_with_transcript() {
        // The closing event has no delta and repeats the whole transcript, marked final. If the
        // budget refuses it, the call fails.
        ORVANE_TRY_STATUS(emit(std::nullopt, true));
        log_transcript_received();
        return result();
    }

    // Sends a commit when audio was sent since the last one.
    asio::awaitable<Status> commit() {
        // Without new audio no commit is sent or counted, so the session does not wait for an
        // answer that would not come.
        if (bytes_since_commit_ == 0) co_return success();
        auto sending = feed_->send_text(std::string(kCommitMessage));
        const Status sent = co_await std::move(sending);
        if (!sent) co_return fail("failed to commit OpenAI audio buffer: " + sent.error());
        // The counters change only after the send succeeded, so a failed commit is not counted as
        // outstanding.
        bytes_since_commit_ = 0;
        ++commits_outstanding_;
        co_return success();
    }

    asio::awaitable<Status> send_append(std::string pcm_16khz) {
        if (pcm_16khz.empty()) co_return success();
        // Fails on an odd number of bytes, as half a sample cannot be converted.
        ORVANE_CO_TRY(resampled, resample_pcm16_mono(pcm_16khz, kCaptureRate, kSentRate));
        auto sending = stream_audio_message(*feed_, build_append_message(resampled), kService);
        co_return co_await std::move(sending);
    }

    Status emit(std::optional<std::string> delta, bool is_final) {
        const TranscriptEvent event{request_.turn_id, transcript_, std::move(delta), is_final};
        // Charged first, so an event over the limit is never emitted and the session ends with the
        // error.
        ORVANE_TRY_STATUS(budget_.charge_event(event));
        emit_transcript_event(app_, event);
        return success();
    }

    void log_transcript_received() {
        log::line("stt: openai realtime transcript received audio_bytes=" + std::to_string(audio_bytes_) +
                  " chars=" + std::to_string(text::count_scalars(transcript_)));
    }

    // audio_bytes_ counts the captured bytes before resampling, not the larger amount that was
    // sent.
    OpenAiTranscriptResult result() const { return {transcript_, model_, audio_bytes_}; }

    AppHandle& app_;
    audio::AudioRuntimeState& state_;
    OpenAiRealtimeSttRequest request_;
    LiveTimings timings_;
    std::string model_;
    std::chrono::milliseconds chunk_duration_;
    // How many captured bytes must be waiting before a tick may commit.
    std::uint64_t chunk_size_;

    std::unique_ptr<MessageFeed> feed_;
    std::optional<audio::Subscription> subscription_;
    SourceSelector* selector_ = nullptr;
    std::string transcript_;
    TranscriptParts parts_;
    TranscriptBudget budget_{kService};
    std::uint64_t audio_bytes_ = 0;
    // Counted in captured bytes, like chunk_size_, so that the two can be compared.
    std::uint64_t bytes_since_commit_ = 0;
    std::uint64_t commits_outstanding_ = 0;
    LiveClock::time_point next_commit_{};
    CaptureStop stop_;
};

}  // namespace

asio::awaitable<Result<OpenAiTranscriptResult>> transcribe_capture_stream(AppHandle& app,
                                                                          audio::AudioRuntimeState& state,
                                                                          OpenAiRealtimeSttRequest request,
                                                                          std::string base, LiveTimings timings) {
    // The session owns the connection and the subscription: both go when
    // this call ends, whichever way it ends.
    LiveSession session(app, state, std::move(request), timings);
    auto running = session.run(std::move(base));
    co_return co_await std::move(running);
}

asio::awaitable<Result<OpenAiTranscriptResult>> transcribe_live_audio(AppHandle& app, audio::AudioRuntimeState& state,
                                                                      OpenAiRealtimeSttRequest request,
                                                                      std::string base, LiveTimings timings) {
    // The blank key is refused here and not in transcribe_capture_stream, so a direct caller of
    // that function has to check it first.
    if (text::is_blank(request.api_key)) co_return fail("OpenAI API key cannot be empty");
    log::line("stt: openai realtime request turn_id=" + text::debug_quote(request.turn_id));
    auto streaming = transcribe_capture_stream(app, state, std::move(request), std::move(base), timings);
    co_return co_await std::move(streaming);
}

}  // namespace orvane::stt::openai
