/*
 * Plays the server side of three streaming transcription protocols, so a client can be tested
 * against scripted answers. Each fake's constructor registers a websocket handler that passes its
 * own react function to run_scripted_session, the loop that sends due actions, receives frames,
 * logs them and queues whatever react returns. React checks the message against the protocol,
 * notes deviations as problems instead of failing, and keeps what tests later read. Session
 * threads write while the test thread reads, so log and fakes each guard their state with their
 * own mutex and hand out copies. The free functions at the end of each section build event JSON
 * for the scripts.
 */
#include "tests/stt/realtime_fakes.hpp"

#include <algorithm>
#include <deque>
#include <thread>

#include "lib/encoding.hpp"
#include "lib/json.hpp"

namespace orvane::stt::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and a result that turns true during the last sleep still counts.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void SessionLog::add(Arrival arrival) {
    std::lock_guard lock(mutex_);
    arrivals_.push_back(std::move(arrival));
}

void SessionLog::note_problem(std::string problem) {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(problem));
}

// Returns a copy made under the lock, so a test can iterate over it while the session thread keeps
// appending.
std::vector<Arrival> SessionLog::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::vector<std::string> SessionLog::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

bool SessionLog::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void SessionLog::mark_ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
}

namespace {

// Holds an absolute time instead of the relative delay, so actions from different answers can be
// ordered against each other.
struct Scheduled {
    Clock::time_point due;
    FakeAction action;
};

// Runs the action; false once the session is over.
bool perform(testkit::WsSession& session, const FakeAction& action) {
    switch (action.kind) {
        case FakeAction::Kind::text: session.send_text(action.text); return true;
        case FakeAction::Kind::close:
            session.close(action.code, action.text);
            return true;  // the client's answer still comes in
        case FakeAction::Kind::close_and_drop: session.close_and_drop(action.code, action.text); return false;
        case FakeAction::Kind::reset: session.reset(); return false;
    }
    return false;
}

}  // namespace

void run_scripted_session(testkit::WsSession& session, FakeActions opening, const React& react, SessionLog& log) {
    std::deque<Scheduled> queue;
    // Delays add up within one answer: actions with delays of 10, 20 and 5 ms fall due 10, 30 and
    // 35 ms from now.
    auto schedule = [&](FakeActions actions) {
        // Actions of one answer keep their order; each waits its own delay
        // after the one before.
        Clock::time_point due = Clock::now();
        for (auto& action : actions) {
            due += action.after;
            queue.push_back({due, std::move(action)});
        }
        // Answers may overlap in time, so the queue is sorted again after each addition. The sort
        // must be stable: actions with equal due times, such as several with zero delay, go out in
        // the order they were scheduled.
        std::stable_sort(queue.begin(), queue.end(), [](const auto& a, const auto& b) { return a.due < b.due; });
    };
    schedule(std::move(opening));
    // Bounds a session whose client never ends it. The limit is shorter than the 30 s default
    // timeout of eventually.
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
        while (!queue.empty() && queue.front().due <= Clock::now()) {
            FakeAction action = std::move(queue.front().action);
            queue.pop_front();
            if (!perform(session, action)) {
                log.mark_ended();
                return;
            }
        }
        // Sleeps in receive only until the next action is due. With an empty queue it wakes every
        // 200 ms to check the give-up time. An action can fall due between the loop above and this
        // subtraction, hence the clamp to zero below.
        auto wait = queue.empty()
                        ? std::chrono::milliseconds(200)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - Clock::now());
        auto frame = session.receive(std::max(wait, std::chrono::milliseconds(0)));
        if (!frame) continue;
        Arrival arrival{std::move(*frame), Clock::now()};
        // Logged before react runs and before the end check, so the end frame is recorded too. The
        // log gets a copy because arrival is still needed below.
        log.add(arrival);
        // Actions still queued are dropped once the client's side has ended.
        if (arrival.frame.kind == testkit::WsFrame::Kind::end) break;
        if (react) schedule(react(arrival));
    }
    log.mark_ended();
}

namespace {

std::optional<json::Value> parse(const std::string& text) {
    // The false turns off exceptions, so malformed JSON comes back as a discarded value. Requiring
    // an object lets callers look up keys directly.
    json::Value value = json::Value::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Without an item the item_id key is left out altogether, not sent as null.
std::string with_item(json::Value event, const std::optional<std::string>& item) {
    if (item) event["item_id"] = *item;
    return event.dump();
}

}  // namespace

FakeOpenAiRealtime::FakeOpenAiRealtime(CommitAnswer answer) : answer_(std::move(answer)) {
    server.on_websocket("/v1/realtime", [this](testkit::WsSession& session) {
        // A wrong query string is only noted; the session still runs, so the test sees the rest of
        // the exchange as well.
        if (session.request().target != "/v1/realtime?intent=transcription")
            log_.note_problem("unexpected target " + session.request().target);
        run_scripted_session(
            session, {}, [this](const Arrival& a) { return react(a); }, log_);
    });
}

FakeActions FakeOpenAiRealtime::react(const Arrival& arrival) {
    if (arrival.frame.kind != testkit::WsFrame::Kind::text) return {};
    auto message = parse(arrival.frame.data);
    // Stays empty for malformed JSON or a missing or non-string type. The branches below that
    // dereference message rely on this: a matching type implies a parsed object.
    const std::string type = message && message->contains("type") && (*message)["type"].is_string()
                                 ? (*message)["type"].get<std::string>()
                                 : std::string();
    std::lock_guard lock(mutex_);
    if (!configured_) {
        if (type != "session.update")
            log_.note_problem("first message is not the configuration: " + arrival.frame.data);
        // Set even when the first message was wrong, so the missing configuration is noted once
        // and not again for each later message.
        configured_ = true;
        return {};
    }
    if (type == "session.update") log_.note_problem("configuration sent twice");
    if (type == "input_audio_buffer.append") {
        auto audio = encoding::base64_decode((*message)["audio"].get<std::string>());
        if (!audio) log_.note_problem("append audio is not Base64");
        // Audio that fails to decode is stored as an empty entry, which keeps the append count in
        // step with the messages received.
        appends_.push_back({audio.value_or(""), arrival.at});
        return {};
    }
    if (type == "input_audio_buffer.commit") {
        const std::size_t index = commits_.size();
        // The count is cumulative: three appends, a commit, two appends and a commit give
        // appends_before values of 3 and 5, with answer indexes 0 and 1.
        commits_.push_back({appends_.size(), arrival.at});
        // The callback runs with mutex_ held, so it must not call appends() or commits(), which
        // lock the same non-recursive mutex.
        return answer_ ? answer_(index) : FakeActions{};
    }
    log_.note_problem("unexpected message " + arrival.frame.data);
    return {};
}

std::vector<OpenAiAppend> FakeOpenAiRealtime::appends() const {
    std::lock_guard lock(mutex_);
    return appends_;
}

std::vector<OpenAiCommit> FakeOpenAiRealtime::commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
}

// Reads the session log instead of the parsed state, so messages that react rejected are included.
std::vector<std::string> FakeOpenAiRealtime::texts() const {
    std::vector<std::string> texts;
    for (const auto& arrival : log_.arrivals())
        if (arrival.frame.kind == testkit::WsFrame::Kind::text) texts.push_back(arrival.frame.data);
    return texts;
}

bool FakeOpenAiRealtime::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    // Takes no lock here, since the condition usually calls accessors that lock for themselves.
    return eventually(condition, timeout);
}

std::string openai_delta(std::optional<std::string> item, const std::string& delta) {
    return with_item({{"type", "conversation.item.input_audio_transcription.delta"}, {"delta", delta}}, item);
}

std::string openai_segment(std::optional<std::string> item, const std::string& text) {
    return with_item({{"type", "conversation.item.input_audio_transcription.segment"}, {"text", text}}, item);
}

std::string openai_completed(std::optional<std::string> item, const std::string& transcript) {
    return with_item({{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", transcript}},
                     item);
}

std::string openai_error(const std::string& message) {
    return json::Value{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}}.dump();
}

FakeElevenLabsRealtime::FakeElevenLabsRealtime(ElevenLabsScript script) : script_(std::move(script)) {
    server.respond("POST", "/v1/single-use-token/realtime_scribe", script_.token);
    server.on_websocket("/v1/speech-to-text/realtime", [this](testkit::WsSession& session) {
        // The opening is copied for each connection, so a reconnecting client gets the full
        // sequence again. It goes out without waiting for a client message.
        run_scripted_session(
            session, script_.opening, [this](const Arrival& a) { return react(a); }, log_);
    });
}

FakeActions FakeElevenLabsRealtime::react(const Arrival& arrival) {
    if (arrival.frame.kind != testkit::WsFrame::Kind::text) return {};
    auto message = parse(arrival.frame.data);
    if (!message || (*message).value("message_type", "") != "input_audio_chunk") {
        log_.note_problem("unexpected message " + arrival.frame.data);
        return {};
    }
    auto audio = encoding::base64_decode((*message)["audio_base_64"].get<std::string>());
    const bool commit = message->value("commit", false);
    std::lock_guard lock(mutex_);
    chunks_.push_back({audio.value_or(""), commit, arrival.frame.data, arrival.at});
    // Returns before the counter moves, so commits use up no index: chunk, chunk, commit, chunk
    // calls on_chunk with 0, 1 and 2. Audio carried by a commit is still stored in chunks_.
    if (commit) return script_.on_commit;
    const std::size_t index = audio_chunks_++;
    // Called under mutex_, so on_chunk must not call chunks().
    return script_.on_chunk ? script_.on_chunk(index) : FakeActions{};
}

std::vector<ElevenLabsChunk> FakeElevenLabsRealtime::chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
}

bool FakeElevenLabsRealtime::wait_until(const std::function<bool()>& condition,
                                        std::chrono::milliseconds timeout) const {
    return eventually(condition, timeout);
}

std::string elevenlabs_partial(const std::string& text) {
    return json::Value{{"message_type", "partial_transcript"}, {"text", text}}.dump();
}

// The flag changes only the message type; no timestamp data is added.
std::string elevenlabs_committed(const std::string& text, bool with_timestamps) {
    return json::Value{
        {"message_type", with_timestamps ? "committed_transcript_with_timestamps" : "committed_transcript"},
        {"text", text}}
        .dump();
}

FakeDeepgramListen::FakeDeepgramListen(FakeActions results) : results_(std::move(results)) {
    server.on_websocket("/v1/listen", [this](testkit::WsSession& session) {
        run_scripted_session(
            session, {}, [this](const Arrival& a) { return react(a); }, log_);
    });
}

FakeActions FakeDeepgramListen::react(const Arrival& arrival) {
    std::lock_guard lock(mutex_);
    if (arrival.frame.kind == testkit::WsFrame::Kind::binary) {
        // The whole audio is expected in a single binary frame, so a second one counts as a
        // problem.
        if (audio_seen_) log_.note_problem("audio sent twice");
        audio_seen_ = true;
        return {};
    }
    if (arrival.frame.kind != testkit::WsFrame::Kind::text) return {};
    // Compares the exact text, so the same JSON with other spacing or an extra key is noted as
    // unexpected and gets no results.
    if (arrival.frame.data != R"({"type":"CloseStream"})") {
        log_.note_problem("unexpected text " + arrival.frame.data);
        return {};
    }
    // The results go out even then, so the client's stream can still finish and the test fails on
    // the noted problem, not on a timeout.
    if (!audio_seen_) log_.note_problem("CloseStream before the audio");
    return results_;
}

std::string deepgram_result(const std::string& transcript, std::optional<double> confidence, bool is_final,
                            bool speech_final) {
    json::Value alternative{{"transcript", transcript}};
    if (confidence) alternative["confidence"] = *confidence;
    // The explicit array call makes alternatives a one-element array; bare braces around a single
    // value can be taken as a copy of that value.
    return json::Value{{"type", "Results"},
                       {"channel", {{"alternatives", json::Value::array({alternative})}}},
                       {"is_final", is_final},
                       {"speech_final", speech_final}}
        .dump();
}

}  // namespace orvane::stt::testing
