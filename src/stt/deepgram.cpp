/*
 * Transcribes one finished turn over a Deepgram WebSocket and can also test whether such a
 * connection opens. Both commands refuse a blank key, build the URL and go through the same
 * connect step; the probe stops there. A transcription then sends the audio and the close request,
 * and only afterwards reads. Each text message is tried as an error first and as a transcript
 * second, and transcripts gather in a TranscriptAccumulator that decides the final text. Failures
 * come back as results, worded here for the step that failed.
 */
#include "stt/deepgram.hpp"

#include <algorithm>
#include <vector>

#include "lib/log.hpp"
#include "lib/providers.hpp"
#include "lib/record.hpp"
#include "lib/text.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "stt/live_session.hpp"

namespace orvane::stt::deepgram {

namespace asio = boost::asio;

namespace {

// Both commands read the same three fields; only the type name handed to the record reader
// differs.
Result<DeepgramTranscribeRequest> read_request(const json::Value& value, std::string_view type_name) {
    using R = DeepgramTranscribeRequest;
    return json::read_record<R>(value, type_name,
                                {
                                    json::field("apiKey", &R::api_key),
                                    json::field("listenUrl", &R::listen_url),
                                    json::field("languageCode", &R::language_code),
                                });
}

}  // namespace

Result<DeepgramTranscribeRequest> read_transcribe_request(const json::Value& value) {
    return read_request(value, "DeepgramTranscribeRequest");
}

Result<DeepgramProbeRequest> read_probe_request(const json::Value& value) {
    return read_request(value, "DeepgramProbeRequest");
}

json::Json to_json(const TranscriptResult& result) {
    return json::Json{{"transcript", result.transcript},
                      {"confidence", json::or_null(result.confidence)},
                      {"audioBytes", result.audio_bytes}};
}

json::Json to_json(const DeepgramProbeResult& result) {
    return json::Json{{"url", result.url}, {"connected", result.connected}};
}

// Takes one message into the running transcript. Blank text is dropped first, so an empty interim
// can't wipe out the last useful one, and an empty final adds neither a separator nor its
// confidence.
Status TranscriptAccumulator::ingest(const DeepgramTranscriptMessage& message) {
    const std::string_view kept = text::trim(message.transcript);
    if (kept.empty()) return success();
    // Either flag is enough to make the text permanent.
    const bool is_final = message.is_final || message.speech_final;
    // Counts what would be held after this message. A final adds a separator and its trimmed text
    // while the last interim stays stored: with 10 bytes of finals, a 4-byte interim and a new
    // final "hello", that is 10 + 1 + 5 + 4 = 20. An interim replaces the previous one, so only
    // the finals and its own untrimmed text count.
    const std::size_t held = is_final ? finals_.size() + 1 + kept.size() + latest_interim_.transcript.size()
                                      : finals_.size() + message.transcript.size();
    // Checked before anything is changed, so a refused message leaves the accumulator as it was.
    ORVANE_TRY_STATUS(TranscriptBudget("Deepgram").check_held(held));
    if (!is_final) {
        latest_interim_ = message;
        return success();
    }
    if (has_finals_) finals_.push_back(' ');
    finals_.append(kept);
    has_finals_ = true;
    // Finals without a confidence still add text but stay out of the average: 0.9, none and 0.7
    // give 1.6 / 2 = 0.8.
    if (message.confidence) {
        confidence_sum_ += *message.confidence;
        ++confidence_count_;
    }
    return success();
}

// Once there is a final, a later interim is ignored, even if it holds words no final repeated. The
// interim fallback is returned untrimmed with its own confidence.
Result<TranscriptResult> TranscriptAccumulator::into_result(std::uint64_t audio_bytes) const {
    if (has_finals_) {
        std::optional<double> confidence;
        if (confidence_count_ > 0) confidence = confidence_sum_ / static_cast<double>(confidence_count_);
        return TranscriptResult{finals_, confidence, audio_bytes};
    }
    if (!text::is_blank(latest_interim_.transcript))
        return TranscriptResult{latest_interim_.transcript, latest_interim_.confidence, audio_bytes};
    return fail("Deepgram returned no transcript");
}

std::chrono::milliseconds collect_window(std::uint64_t audio_bytes, const DeepgramTimings& timings) {
    // 32000 bytes are one second of 16 kHz mono 16-bit audio, and the division drops any
    // remainder. With the default timings, 64000 bytes count as 2 seconds, are raised to 5 and
    // give 20 s; 320000 bytes give 25 s; from 75 seconds on the window stays at 90 s.
    const std::uint64_t audio_seconds = std::clamp<std::uint64_t>(audio_bytes / 32000, 5, 75);
    return timings.collect_base + timings.per_audio_second * static_cast<std::int64_t>(audio_seconds);
}

std::string default_listen_url(std::string_view base) {
    // The encoding, rate and channel count describe the raw PCM being sent, which carries no
    // header of its own. collect_window relies on the same format for its bytes per second.
    return websocket_base(base) + "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1";
}

Result<std::string> deepgram_listen_url(std::string_view base, const std::optional<std::string>& listen_url,
                                        const std::optional<std::string>& language_code) {
    std::string chosen = listen_url ? *listen_url : default_listen_url(base);
    // Without a language the URL is returned exactly as given, unparsed, so a malformed one is
    // first noticed when the handshake is built.
    if (!language_code || text::is_blank(*language_code)) return chosen;
    auto url = net::Url::parse(chosen);
    if (!url) return fail("failed to parse Deepgram URL: " + url.error());
    std::vector<net::QueryPair> pairs;
    // Existing language pairs are left out so that the request names just one:
    // "model=a&language=en" with " de " becomes "model=a&language=de". The other pairs keep their
    // order.
    for (auto& pair : url->query_pairs())
        if (pair.first != "language") pairs.push_back(std::move(pair));
    pairs.emplace_back("language", text::trimmed(*language_code));
    url->remove_query();
    url->set_query_pairs(pairs);
    return std::string(url->text());
}

namespace {

// Text that doesn't parse gives no value instead of a failure, so both message parsers can simply
// pass over it.
std::optional<json::Value> parse_json(std::string_view message) {
    auto parsed = json::parse_within_depth(message);
    if (parsed.index() != 0) return std::nullopt;
    return std::get<json::Value>(std::move(parsed));
}

bool boolean_member(const json::Value& value, std::string_view key) {
    auto it = value.find(key);
    // A missing member or one of another type, such as the string "true", counts as false; the
    // type test must come before the read.
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Gives a value only for an object whose type is "Error"; anything else is left for
// parse_transcript_message.
std::optional<std::string> parse_error_message(std::string_view message) {
    auto value = parse_json(message);
    if (!value || !value->is_object()) return std::nullopt;
    auto type = value->find("type");
    if (type == value->end() || !type->is_string() || type->get_ref<const std::string&>() != "Error")
        return std::nullopt;
    // The message member is consulted only when description is absent. A description that isn't a
    // string leads to the generic text.
    auto taken = value->find("description");
    if (taken == value->end()) taken = value->find("message");
    const std::string text =
        taken != value->end() && taken->is_string() ? taken->get<std::string>() : "unknown Deepgram error";
    return "Deepgram returned an error: " + text;
}

std::optional<DeepgramTranscriptMessage> parse_transcript_message(std::string_view message) {
    auto value = parse_json(message);
    if (!value) return std::nullopt;
    static const json::Value::json_pointer transcript_at("/channel/alternatives/0/transcript");
    static const json::Value::json_pointer confidence_at("/channel/alternatives/0/confidence");
    // Only the first alternative is used. Messages without a transcript string there yield
    // nothing, and collect skips them.
    if (!value->contains(transcript_at) || !value->at(transcript_at).is_string()) return std::nullopt;
    DeepgramTranscriptMessage parsed;
    parsed.transcript = value->at(transcript_at).get<std::string>();
    if (value->contains(confidence_at) && value->at(confidence_at).is_number())
        parsed.confidence = value->at(confidence_at).get<double>();
    if (value->is_object()) {
        parsed.is_final = boolean_member(*value, "is_final");
        parsed.speech_final = boolean_member(*value, "speech_final");
    }
    return parsed;
}

namespace {

// Opens the socket with the key in the Authorization header. A timeout gets its own wording so
// that it can be told apart from a refused or broken connection.
asio::awaitable<Result<net::WebSocket>> connect(const std::string& url, const std::string& api_key,
                                                const DeepgramTimings& timings) {
    auto handshake = net::WsHandshakeRequest::from_url(url);
    if (!handshake) co_return fail("failed to build Deepgram request: " + handshake.error());
    const Status header = handshake->add_header("Authorization", "Token " + api_key);
    if (!header) co_return fail("failed to build Deepgram auth header: " + header.error());
    auto connecting = net::connect(std::move(*handshake), timings.connect_timeout, timings.socket_limits);
    auto socket = co_await std::move(connecting);
    if (!socket) {
        if (net::is_timeout(socket.failure())) co_return fail("timed out connecting to Deepgram");
        co_return fail("failed to connect to Deepgram stream: " + socket.error());
    }
    co_return std::move(*socket);
}

// Reads until the deadline, the end of the stream or a failure. The deadline is one fixed point in
// time, so a steady flow of messages can't prolong the wait.
asio::awaitable<Result<TranscriptResult>> collect(MessageFeed& feed, std::uint64_t audio_bytes,
                                                  LiveClock::time_point deadline) {
    SourceSelector selector(feed, std::nullopt);
    TranscriptAccumulator accumulator;
    for (;;) {
        auto waiting = selector.next_message_until(deadline);
        auto message = co_await std::move(waiting);
        // Running out of time is no failure in itself: what has been gathered so far is still
        // returned, and into_result fails only if there is no usable text.
        if (!message) break;
        if (!*message) co_return fail("failed to read Deepgram message: " + message->error());
        if (std::holds_alternative<net::WsEnd>(message->value())) break;
        const auto* text_message = std::get_if<net::WsText>(&message->value());
        if (!text_message) continue;
        // An error from the provider discards the transcripts already gathered.
        if (auto error = parse_error_message(text_message->data)) co_return fail(*error);
        if (auto transcript = parse_transcript_message(text_message->data))
            ORVANE_CO_TRY_STATUS(accumulator.ingest(*transcript));
    }
    co_return accumulator.into_result(audio_bytes);
}

}  // namespace

asio::awaitable<Result<TranscriptResult>> transcribe_pcm(std::string base, std::string api_key, std::string audio,
                                                         std::optional<std::string> listen_url,
                                                         std::optional<std::string> language_code,
                                                         DeepgramTimings timings) {
    ORVANE_CO_TRY(url, deepgram_listen_url(base, listen_url, language_code));
    // Taken before the audio is moved into the send below; the window and the result both need it.
    const std::uint64_t audio_bytes = audio.size();
    const std::string count = std::to_string(audio_bytes);
    log::line("stt: deepgram connecting audio_bytes=" + count);
    auto connecting = connect(url, api_key, timings);
    ORVANE_CO_TRY(socket, co_await std::move(connecting));
    log::line("stt: deepgram connected audio_bytes=" + count);

    auto sending_audio = socket.send_binary(std::move(audio));
    const Status sent = co_await std::move(sending_audio);
    if (!sent) co_return fail("failed to send audio to Deepgram: " + sent.error());
    // Has to follow the audio: it tells Deepgram that no more is coming, so the remaining
    // transcripts are produced.
    auto closing = socket.send_text(R"({"type":"CloseStream"})");
    const Status close_sent = co_await std::move(closing);
    if (!close_sent) co_return fail("failed to close Deepgram stream: " + close_sent.error());
    // The window opens only after both sends, so a slow upload takes nothing from the time for
    // collecting.
    const auto deadline = LiveClock::now() + collect_window(audio_bytes, timings);

    // Reading starts only now: everything is sent before the first read.
    auto starting = MessageFeed::start(std::move(socket));
    // collect holds a reference to the feed, so this frame keeps ownership until the wait below is
    // over.
    std::unique_ptr<MessageFeed> feed = co_await std::move(starting);
    auto collecting = collect(*feed, audio_bytes, deadline);
    co_return co_await std::move(collecting);
}

asio::awaitable<Result<TranscriptResult>> transcribe_captured_audio(std::string base, DeepgramTranscribeRequest request,
                                                                    Result<std::string> capture,
                                                                    DeepgramTimings timings) {
    if (text::is_blank(request.api_key)) co_return fail("Deepgram API key cannot be empty");
    // A failed capture is passed on with its own failure, but a blank key is reported ahead of it.
    if (!capture) co_return capture.failure();
    std::string audio = std::move(capture).value();
    if (audio.empty()) co_return fail("no captured audio is available");
    log::line("stt: deepgram captured request audio_bytes=" + std::to_string(audio.size()));
    auto transcribing = transcribe_pcm(std::move(base), std::move(request.api_key), std::move(audio),
                                       std::move(request.listen_url), std::move(request.language_code), timings);
    co_return co_await std::move(transcribing);
}

asio::awaitable<Result<DeepgramProbeResult>> test_deepgram_stream(std::string base, DeepgramProbeRequest request,
                                                                  DeepgramTimings timings) {
    if (text::is_blank(request.api_key)) co_return fail("Deepgram API key cannot be empty");
    ORVANE_CO_TRY(url, deepgram_listen_url(base, request.listen_url, request.language_code));
    auto connecting = connect(url, request.api_key, timings);
    ORVANE_CO_TRY(socket, co_await std::move(connecting));
    // Released at once: the probe sends and reads nothing.
    socket.drop();
    // Reached only after a successful handshake, so connected is true in each result; a probe that
    // can't connect returns a failure instead.
    co_return DeepgramProbeResult{std::move(url), true};
}

}  // namespace orvane::stt::deepgram
