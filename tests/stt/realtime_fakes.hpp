#pragma once
// Local stand-ins for the providers' streaming endpoints, on the loopback
// test server. Each records what the client sent, with arrival times, and
// answers from a script.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/kit/test_server.hpp"

namespace orvane::stt::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls `condition` every few milliseconds until it holds; false on timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s);

// Something the fake does on its session, `after` the moment it is scheduled.
struct FakeAction {
    enum class Kind { text, close, close_and_drop, reset };
    Kind kind = Kind::text;
    std::string text;
    std::uint16_t code = 1000;
    std::chrono::milliseconds after{0};

    static FakeAction send(std::string text, std::chrono::milliseconds after = 0ms) {
        return {Kind::text, std::move(text), 1000, after};
    }
    static FakeAction close(std::uint16_t code, std::string reason, std::chrono::milliseconds after = 0ms) {
        return {Kind::close, std::move(reason), code, after};
    }
    // The close frame, then the connection dropped at once.
    static FakeAction close_and_drop(std::uint16_t code, std::string reason, std::chrono::milliseconds after = 0ms) {
        return {Kind::close_and_drop, std::move(reason), code, after};
    }
    static FakeAction reset(std::chrono::milliseconds after = 0ms) { return {Kind::reset, {}, 0, after}; }
};
using FakeActions = std::vector<FakeAction>;

struct Arrival {
    testkit::WsFrame frame;
    Clock::time_point at;
};

// What one fake has seen, shared with its session threads.
class SessionLog {
public:
    void add(Arrival arrival);
    void note_problem(std::string problem);
    std::vector<Arrival> arrivals() const;
    std::vector<std::string> problems() const;
    bool ended() const;
    void mark_ended();

private:
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::vector<std::string> problems_;
    bool ended_ = false;
};

// Runs one session: `opening` first, then for every message of the client
// the actions `react` returns. Ends when the client's side ends or a close
// or reset action has run.
using React = std::function<FakeActions(const Arrival&)>;
void run_scripted_session(testkit::WsSession& session, FakeActions opening, const React& react, SessionLog& log);

// --- OpenAI realtime transcription ---------------------------------------

struct OpenAiAppend {
    std::string pcm_24khz;
    Clock::time_point at;
};
struct OpenAiCommit {
    std::size_t appends_before = 0;
    Clock::time_point at;
};

class FakeOpenAiRealtime {
public:
    // The answer to commit n (from 0).
    using CommitAnswer = std::function<FakeActions(std::size_t commit)>;
    explicit FakeOpenAiRealtime(CommitAnswer answer = {});

    std::string base_url() const { return server.base_url(); }
    std::vector<OpenAiAppend> appends() const;
    std::vector<OpenAiCommit> commits() const;
    std::vector<std::string> texts() const;  // every text message, in order
    std::vector<std::string> problems() const { return log_.problems(); }
    bool session_ended() const { return log_.ended(); }
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) const;

private:
    FakeActions react(const Arrival& arrival);

    CommitAnswer answer_;
    SessionLog log_;
    mutable std::mutex mutex_;
    bool configured_ = false;
    std::vector<OpenAiAppend> appends_;
    std::vector<OpenAiCommit> commits_;

public:
    // Last, so it goes first: its session threads use everything above.
    testkit::TestServer server;
};

// Provider events as the OpenAI endpoint words them.
std::string openai_delta(std::optional<std::string> item, const std::string& delta);
std::string openai_segment(std::optional<std::string> item, const std::string& text);
std::string openai_completed(std::optional<std::string> item, const std::string& transcript);
std::string openai_error(const std::string& message);

// --- ElevenLabs token route and realtime endpoint ------------------------

struct ElevenLabsChunk {
    std::string pcm;
    bool commit = false;
    std::string raw;  // the message as sent
    Clock::time_point at;
};

struct ElevenLabsScript {
    testkit::Response token = testkit::Response::json(200, R"({"token":"tok-1"})");
    // What happens once connected: by default the session starts at once.
    FakeActions opening = {FakeAction::send(R"({"message_type":"session_started","session_id":"s1"})")};
    // The answer to audio chunk n (from 0, commits not counted).
    std::function<FakeActions(std::size_t chunk)> on_chunk;
    FakeActions on_commit;
};

class FakeElevenLabsRealtime {
public:
    explicit FakeElevenLabsRealtime(ElevenLabsScript script = {});

    std::string base_url() const { return server.base_url(); }
    std::vector<ElevenLabsChunk> chunks() const;  // commits included
    std::vector<std::string> problems() const { return log_.problems(); }
    bool session_ended() const { return log_.ended(); }
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) const;

private:
    FakeActions react(const Arrival& arrival);

    ElevenLabsScript script_;
    SessionLog log_;
    mutable std::mutex mutex_;
    std::vector<ElevenLabsChunk> chunks_;
    std::size_t audio_chunks_ = 0;

public:
    // Last, so it goes first: its session threads use everything above.
    testkit::TestServer server;
};

std::string elevenlabs_partial(const std::string& text);
std::string elevenlabs_committed(const std::string& text, bool with_timestamps = false);

// --- Deepgram listen endpoint --------------------------------------------

class FakeDeepgramListen {
public:
    // Sent once CloseStream has arrived; add a close action to end the
    // stream, or leave it out for silence until the client gives up.
    explicit FakeDeepgramListen(FakeActions results = {});

    std::string base_url() const { return server.base_url(); }
    std::vector<Arrival> arrivals() const { return log_.arrivals(); }
    std::vector<std::string> problems() const { return log_.problems(); }
    bool session_ended() const { return log_.ended(); }

private:
    FakeActions react(const Arrival& arrival);

    FakeActions results_;
    SessionLog log_;
    std::mutex mutex_;
    bool audio_seen_ = false;

public:
    // Last, so it goes first: its session threads use everything above.
    testkit::TestServer server;
};

std::string deepgram_result(const std::string& transcript, std::optional<double> confidence, bool is_final,
                            bool speech_final = false);

}  // namespace orvane::stt::testing
