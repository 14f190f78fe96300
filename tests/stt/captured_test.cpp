/*
 * Checks how a recorded turn reaches the ElevenLabs and OpenAI transcription endpoints: PCM is
 * wrapped as WAV, uploaded as a multipart form, and the answer becomes a transcript or a worded
 * error. Most upload tests set a canned answer on a local TestServer, drive the coroutine to its
 * end with run_async, and then take the recorded request apart with parts_of. In the failure
 * tables a CaptureSource stands for the recorder and counts its reads, from which
 * expect_early_checks tells how far a call got. The time bounds are tested against a peer that
 * stalls instead of answering.
 */
#include <gtest/gtest.h>

#include "stt/common.hpp"
#include "stt/elevenlabs.hpp"
#include "stt/elevenlabs_live.hpp"
#include "stt/openai.hpp"
#include "tests/kit/stalling_http_peer.hpp"
#include "tests/kit/test_server.hpp"
#include "tests/support/run_async.hpp"

namespace orvane::stt {
namespace {

using testing::run_async;
using testkit::RecordedRequest;
using testkit::Response;
using testkit::TestServer;

// The samples 1 and 32767 in little-endian order. The length is given because the second byte is
// zero and would otherwise end the string after one byte.
const std::string two_samples_pcm = std::string("\x01\x00\xFF\x7F", 4);

// Hands out one capture and counts how often it was read.
struct CaptureSource {
    // Either the PCM bytes or the error the recorder reports; both come out of the reader
    // unchanged.
    Result<std::string> capture;
    int reads = 0;
    // The returned function refers to this object, so the source must stay in place until the
    // transcription has finished.
    std::function<Result<std::string>()> reader() {
        return [this] {
            ++reads;
            return capture;
        };
    }
};

// The key is checked before the capture is read, and nothing is sent before
// the capture has passed its checks.
void expect_early_checks(const std::string& error, const CaptureSource& source, const TestServer& server) {
    // The expected error text decides which checks apply, so a reworded message in a table has to
    // be reworded here as well.
    const bool key_refused = error.find("API key cannot be empty") != std::string::npos;
    // Exactly one read is required once the key has passed; a second read of the capture fails the
    // check too.
    EXPECT_EQ(source.reads, key_refused ? 0 : 1) << error;
    // Lists the errors that arise before sending. The lock errors are matched by their ending,
    // since the two providers' tables word the beginning differently. For other errors, such as an
    // HTTP status, nothing is claimed about the requests.
    const bool capture_refused =
        key_refused || error.ends_with("lock poisoned") || error == "no captured audio is available" ||
        error.find("16-bit samples") != std::string::npos || error.find("whole i16 samples") != std::string::npos;
    if (capture_refused) {
        EXPECT_TRUE(server.requests().empty()) << error;
    }
}

// Splits a multipart body into (headers, content) pairs, in order.
std::vector<std::pair<std::string, std::string>> parts_of(const RecordedRequest& r) {
    const auto type = std::string(r.header("Content-Type").value_or(""));
    // The 9 is the length of "boundary=". A header ending in boundary=X gives the delimiter --X,
    // so the boundary has to be the last parameter and unquoted.
    const auto boundary = "--" + type.substr(type.find("boundary=") + 9);
    std::vector<std::pair<std::string, std::string>> parts;
    std::size_t pos = r.body.find(boundary);
    while (pos != std::string::npos) {
        pos += boundary.size();
        // Two dashes right after a delimiter mark the end of the whole body.
        if (r.body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF after the boundary
        // An empty line parts the headers from the content.
        const auto head_end = r.body.find("\r\n\r\n", pos);
        // The line break before a delimiter belongs to the delimiter, so it is searched along with
        // it and stays out of the content.
        const auto next = r.body.find("\r\n" + boundary, head_end);
        // The 4 skips the empty line. With head_end at 100 and next at 150, the content starts at
        // 104 and is 46 bytes long.
        parts.emplace_back(r.body.substr(pos, head_end - pos), r.body.substr(head_end + 4, next - head_end - 4));
        // Steps over the line break, so that pos stands on the delimiter again, as the top of the
        // loop expects.
        pos = next + 2;
    }
    return parts;
}

// The header takes 44 bytes and the one sample 2, hence 46. The RIFF size counts what follows it:
// 36 + 2 = 38, or 0x26. The rate bytes 80 3E are 16000, and 00 7D are 32000 bytes a second at 2
// bytes a sample.
TEST(Wav, HeaderOfTwoPcmBytes) {
    auto wav = elevenlabs::wav_from_pcm_16khz_mono(std::string("\x34\x12", 2));
    ASSERT_TRUE(wav.ok());
    // The literal is split before "data" because d and a are hex digits and would be read as part
    // of the escape in front of them. The explicit length keeps the zero bytes.
    const std::string expected(
        "RIFF\x26\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3E\x00\x00"
        "\x00\x7D\x00\x00\x02\x00\x10\x00"
        "data\x02\x00\x00\x00\x34\x12",
        46);
    EXPECT_EQ(*wav, expected);
    // Three bytes are one and a half samples. Both providers refuse them, each in its own words.
    EXPECT_EQ(elevenlabs::wav_from_pcm_16khz_mono("abc").error(), "PCM buffer must contain 16-bit samples");
    EXPECT_EQ(openai::wav_from_pcm_16khz_mono("abc").error(),
              "OpenAI captured audio PCM must contain whole i16 samples");
    // Empty PCM is no error at this level and gives a bare header. An empty capture is refused
    // earlier, in transcribe_captured.
    EXPECT_EQ(elevenlabs::wav_from_pcm_16khz_mono("")->size(), 44u);
}

// The low byte comes first: 0x1234 becomes 34 12, and -32768, which is 0x8000, becomes 00 80. The
// values cover both ends of the range and the sign change.
TEST(PcmBytes, SamplesBecomeLittleEndianTwosComplement) {
    const std::int16_t samples[] = {1, -1, -32768, 32767, 0x1234};
    EXPECT_EQ(pcm_le_bytes(samples), std::string("\x01\x00\xFF\xFF\x00\x80\xFF\x7F\x34\x12", 10));
}

// The turn id and the delta are unset here and must still appear as null, so a reader of the event
// finds the same four keys whether or not they have values.
TEST(TranscriptEvent, NullsAreWrittenNotLeftOut) {
    EXPECT_EQ(json::dump(to_json(TranscriptEvent{{}, "hi", {}, true})),
              R"({"turnId":null,"transcript":"hi","delta":null,"isFinal":true})");
}

// The message is taken from detail: a string as it is, an object as "status: message", or the
// message alone when the status is empty. A list in detail or a body that is not JSON is quoted
// raw, cut at 500 characters, so 600 letters z come back as 500.
TEST(ElevenLabsHttpError, MessageFromDetailOrTheBody) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string expected;
        std::optional<std::string> location{};
    };
    // Expected only for the 401 whose status is missing_permissions. The 403, the 401 with an
    // invalid key and the 401 with a plain text body mention no such advice, even where the word
    // permission occurs.
    const std::string hint =
        ". The current ElevenLabs API key does not have Speech to Text/Realtimes Scribe permission. Use an API key "
        "with STT access, enable the required ElevenLabs permission, or switch STT provider.";
    const Case cases[] = {
        {400, R"({"detail":"bad audio"})", "ElevenLabs STT returned HTTP 400: bad audio"},
        {401, R"({"detail":{"status":"missing_permissions","message":"The API key lacks Permission speech_to_text"}})",
         "ElevenLabs STT returned HTTP 401: missing_permissions: The API key lacks Permission speech_to_text" + hint},
        {403, R"({"detail":{"status":"x","message":"no permission"}})",
         "ElevenLabs STT returned HTTP 403: x: no permission"},
        {401, R"({"detail":{"status":"","message":"invalid key"}})", "ElevenLabs STT returned HTTP 401: invalid key"},
        {422, R"({"detail":[{"msg":"field required"}]})",
         R"(ElevenLabs STT returned HTTP 422: {"detail":[{"msg":"field required"}]})"},
        {401, "permission denied (not json)", "ElevenLabs STT returned HTTP 401: permission denied (not json)"},
        {500, std::string(600, 'z'), "ElevenLabs STT returned HTTP 500: " + std::string(500, 'z')},
        {502, "", "ElevenLabs STT returned HTTP 502: the answer was empty"},
        {301, "", "ElevenLabs STT returned HTTP 301: a redirect to https://x.example/stt, which is not followed",
         "https://x.example/stt"},
        {307, "", "ElevenLabs STT returned HTTP 307: a redirect without a Location, which is not followed"},
    };
    for (const auto& c : cases) {
        // Stays empty for cases without a location, which is what gives the 307 its "without a
        // Location" wording. When set, it is a view into the case, which outlives the call.
        std::optional<std::string_view> location;
        if (c.location) location = *c.location;
        EXPECT_EQ(elevenlabs::elevenlabs_http_error("ElevenLabs STT", c.status, c.body, location), c.expected);
    }
}

// The blanks around the language and the transcript are there to show that ElevenLabs values pass
// through untrimmed, in both directions.
TEST(ElevenLabsCaptured, UploadsTheWavWithItsFieldsInOrder) {
    TestServer server;
    server.respond("POST", "/v1/speech-to-text",
                   Response::json(200, R"({"text":"  hello there ","language_code":"en"})"));
    elevenlabs::ElevenLabsSttRequest request{"key", "", " de ", "turn-1"};
    auto result = run_async(elevenlabs::transcribe_pcm(server.base_url(), request, two_samples_pcm));
    ASSERT_TRUE(result.ok()) << result.error();
    // audioBytes counts the PCM that was handed in, 4 bytes, not the 48 bytes of the WAV that is
    // uploaded.
    EXPECT_EQ(json::dump(elevenlabs::to_json(*result)),
              R"({"transcript":"  hello there ","languageCode":"en","audioBytes":4})");

    // at() throws when no request was recorded, so a missing upload fails the test instead of
    // reading past the end.
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.header("xi-api-key").value(), "key");
    const auto parts = parts_of(r);
    // File, model and language; the turn id is not sent as a part of its own.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_NE(parts[0].first.find(R"(name="file"; filename="orvane-capture.wav")"), std::string::npos);
    EXPECT_NE(parts[0].first.find("Content-Type: audio/wav"), std::string::npos);
    EXPECT_EQ(parts[0].second, *elevenlabs::wav_from_pcm_16khz_mono(two_samples_pcm));
    EXPECT_NE(parts[1].first.find(R"(name="model_id")"), std::string::npos);
    EXPECT_EQ(parts[1].second, "");  // an empty model id is sent as given
    EXPECT_NE(parts[2].first.find(R"(name="language_code")"), std::string::npos);
    EXPECT_EQ(parts[2].second, " de ");
}

TEST(ElevenLabsCaptured, DefaultModelAndNoLanguageForABlankOne) {
    TestServer server;
    // The route "/" also answers the longer upload path. The language code is a number on purpose:
    // it must come out as null without spoiling the transcript.
    server.respond("POST", "/", Response::json(200, R"({"text":"ok","language_code":5})"));
    auto result = run_async(elevenlabs::transcribe_pcm(server.base_url(), {"k", {}, "  ", {}}, two_samples_pcm));
    EXPECT_EQ(json::dump(elevenlabs::to_json(*result)), R"({"transcript":"ok","languageCode":null,"audioBytes":4})");
    const auto parts = parts_of(server.requests().at(0));
    // A language of blanks leaves its field out altogether, so just the file and the model remain.
    ASSERT_EQ(parts.size(), 2u);
    // An unset model gets the default, unlike the empty one in the test above, which is sent
    // empty.
    EXPECT_EQ(parts[1].second, "scribe_v2");
}

// The cases follow the order of the checks: key, capture, its content, then the answer. Where two
// things are wrong at once, the earlier check has to win.
TEST(ElevenLabsCaptured, FailuresInTheirOrder) {
    struct Case {
        elevenlabs::ElevenLabsSttRequest request;
        Result<std::string> capture;
        Response answer;
        std::string expected;
    };
    std::vector<Case> cases;
    // Both the key and the capture are bad here. The key's error must come out, and the capture
    // must not be read at all.
    cases.push_back({{" ", {}, {}, {}},
                     fail("audio capture lock poisoned"),
                     Response::json(200, "{}"),
                     "ElevenLabs API key cannot be empty"});
    cases.push_back({{"k", {}, {}, {}},
                     fail("audio capture lock poisoned"),
                     Response::json(200, "{}"),
                     "audio capture lock poisoned"});
    // The recorder succeeded but holds nothing. This is told apart from a recorder that failed and
    // from an odd number of bytes.
    cases.push_back({{"k", {}, {}, {}}, std::string(), Response::json(200, "{}"), "no captured audio is available"});
    cases.push_back(
        {{"k", {}, {}, {}}, std::string("abc"), Response::json(200, "{}"), "PCM buffer must contain 16-bit samples"});
    // A transcript of blanks counts as none, although blanks around real text are kept.
    cases.push_back({{"k", {}, {}, {}},
                     two_samples_pcm,
                     Response::json(200, R"({"text":"  "})"),
                     "ElevenLabs returned no transcript"});
    cases.push_back({{"k", {}, {}, {}},
                     two_samples_pcm,
                     Response::json(200, "<html>"),
                     "failed to parse ElevenLabs STT JSON: ElevenLabs answered with an HTML page, not JSON"});
    cases.push_back({{"k", {}, {}, {}},
                     two_samples_pcm,
                     Response::json(429, R"({"detail":"slow down"})"),
                     "ElevenLabs STT returned HTTP 429: slow down"});
    for (auto& c : cases) {
        // A new server and a new source for each case, so that request lists and read counts start
        // from zero.
        TestServer server;
        // The answer is set even for cases that must not send anything: a request sent too early
        // would be recorded and then found by expect_early_checks.
        server.respond("POST", "/", c.answer);
        CaptureSource source{c.capture};
        auto result = run_async(elevenlabs::transcribe_captured(server.base_url(), c.request, source.reader()));
        ASSERT_FALSE(result.ok());
        // Compares just the beginning, so details after the expected text may vary. An error
        // shorter than expected is compared whole and fails.
        EXPECT_EQ(result.error().substr(0, c.expected.size()), c.expected);
        expect_early_checks(c.expected, source, server);
    }
}

TEST(OpenAiCaptured, UploadsTheWavAndTrimsTheTranscript) {
    TestServer server;
    server.respond("POST", "/v1/audio/transcriptions", Response::json(200, R"({"text":"  hi  "})"));
    // The blanks are deliberate: the key goes out as it is, the language is trimmed. The "low",
    // 1500 and "t" must not turn into form fields, which the count of four parts confirms.
    openai::OpenAiRealtimeSttRequest request{" key ", {}, " fr ", "low", 1500, "t"};
    CaptureSource source{two_samples_pcm};
    auto result = run_async(openai::transcribe_captured(server.base_url(), request, source.reader()));
    ASSERT_TRUE(result.ok()) << result.error();
    // Here the transcript is trimmed, unlike the ElevenLabs one.
    EXPECT_EQ(json::dump(openai::to_json(*result)),
              R"({"transcript":"hi","model":"gpt-4o-transcribe","audioBytes":4})");

    const auto r = server.requests().at(0);
    // Two blanks after Bearer: one belongs to the header, the other to the key.
    EXPECT_EQ(r.header("Authorization").value(), "Bearer  key ");
    const auto parts = parts_of(r);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_NE(parts[0].first.find(R"(name="file"; filename="orvane-capture.wav")"), std::string::npos);
    EXPECT_EQ(parts[1].second, "gpt-4o-transcribe");
    EXPECT_NE(parts[2].first.find(R"(name="response_format")"), std::string::npos);
    EXPECT_EQ(parts[2].second, "json");
    EXPECT_EQ(parts[3].second, "fr");
}

// Each é takes two bytes in UTF-8, so the body has 1000 characters in 2000 bytes and the excerpt
// 400 characters in 800 bytes. A cut counted in bytes would stop after 200 characters, and an odd
// one could split a character.
TEST(OpenAiCaptured, FailuresAndTheExcerptOfFourHundredCharacters) {
    std::string long_body;
    for (int i = 0; i < 1000; ++i) long_body += "\xC3\xA9";
    std::string excerpt;
    for (int i = 0; i < 400; ++i) excerpt += "\xC3\xA9";
    struct Case {
        std::string key;
        Result<std::string> capture;
        Response answer;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"   ", fail("audio runtime state lock poisoned"), Response::json(200, "{}"),
                     "OpenAI API key cannot be empty"});
    cases.push_back({"k", fail("audio runtime state lock poisoned"), Response::json(200, "{}"),
                     "audio runtime state lock poisoned"});
    cases.push_back({"k", std::string(), Response::json(200, "{}"), "no captured audio is available"});
    cases.push_back({"k", two_samples_pcm, Response::bytes(400, "text/plain", long_body),
                     "OpenAI transcription failed with HTTP 400: " + excerpt});
    cases.push_back({"k", two_samples_pcm, Response{.status = 503},
                     "OpenAI transcription failed with HTTP 503: the answer was empty"});
    // A redirect is reported with its target and ends the call there; the recording is not sent on
    // to another address.
    cases.push_back(
        {"k", two_samples_pcm, Response{.status = 302, .headers = {{"Location", "https://login.example/"}}},
         "OpenAI transcription failed with HTTP 302: a redirect to https://login.example/, which is not followed"});
    cases.push_back(
        {"k", two_samples_pcm, Response::json(200, R"({"text":" "})"), "OpenAI transcription returned no transcript"});
    // JSON that parses but has a text of the wrong type is treated as an answer without a
    // transcript, not as a parse failure.
    cases.push_back(
        {"k", two_samples_pcm, Response::json(200, R"({"text":7})"), "OpenAI transcription returned no transcript"});
    cases.push_back({"k", two_samples_pcm, Response::json(200, "nope"),
                     "failed to parse OpenAI transcription JSON: OpenAI answered with text that is not JSON: nope"});
    cases.push_back({"k", two_samples_pcm, Response::bytes(200, "text/html", "<!DOCTYPE html>\n<html><p>502</p>"),
                     "failed to parse OpenAI transcription JSON: OpenAI answered with an HTML page, not JSON"});
    // An empty body with status 200 reaches the parser and is named as such, whereas with status
    // 503 above it is part of the HTTP error.
    cases.push_back({"k", two_samples_pcm, Response::json(200, ""),
                     "failed to parse OpenAI transcription JSON: OpenAI answered with an empty body"});
    for (auto& c : cases) {
        TestServer server;
        server.respond("POST", "/", c.answer);
        openai::OpenAiRealtimeSttRequest request{c.key, {}, {}, {}, {}, {}};
        CaptureSource source{c.capture};
        auto result = run_async(openai::transcribe_captured(server.base_url(), request, source.reader()));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().substr(0, c.expected.size()), c.expected);
        expect_early_checks(c.expected, source, server);
        // These messages must match to the end. The comparison of beginnings above would also
        // accept an excerpt of 401 characters. A result of 0 from rfind at position 0 means
        // "starts with".
        if (c.expected.rfind("OpenAI transcription failed", 0) == 0 || c.expected.rfind("failed to parse", 0) == 0) {
            EXPECT_EQ(result.error(), c.expected);
        }
    }
}

// A model name keeps its blanks, while a language would lose them. With no language set, three
// parts remain: file, model and response format.
TEST(OpenAiCaptured, AGivenModelIsUsedUnchanged) {
    TestServer server;
    server.respond("POST", "/", Response::json(200, R"({"text":"x"})"));
    openai::OpenAiRealtimeSttRequest request{"k", " whisper-1 ", {}, {}, {}, {}};
    auto result = run_async(openai::transcribe_captured_pcm(server.base_url(), request, two_samples_pcm));
    EXPECT_EQ(result->model, " whisper-1 ");
    EXPECT_EQ(parts_of(server.requests().at(0))[1].second, " whisper-1 ");
    EXPECT_EQ(parts_of(server.requests().at(0)).size(), 3u);
}

// The server is started to get an address and destroyed before the calls, so nothing listens there
// any more. The rest of the message comes from the failed connection, so the checks stop after the
// provider's own wording.
TEST(CapturedUpload, NoServerGivesTheCallFailure) {
    auto closed = std::make_unique<TestServer>();
    const std::string base = closed->base_url();
    closed.reset();
    auto eleven = run_async(elevenlabs::transcribe_pcm(base, {"k", {}, {}, {}}, two_samples_pcm));
    EXPECT_EQ(eleven.error().rfind("failed to call ElevenLabs STT: ", 0), 0u) << eleven.error();
    auto open_ai = run_async(openai::transcribe_captured_pcm(base, {"k", {}, {}, {}, {}, {}}, two_samples_pcm));
    EXPECT_EQ(open_ai.error().rfind("failed to call OpenAI transcription API: ", 0), 0u) << open_ai.error();
}

// A provider that never answers, or takes no more of the upload, ends the
// transcription at its bound and leaves no descriptor open; so does the
// token request that starts a live session. (Arguments of a co_await are
// named locals: GCC 12 can destroy temporaries there twice.)
TEST(CapturedUpload, APeerThatNeverAnswersEndsTheCallAtItsBound) {
    using namespace std::chrono_literals;
    using Connection = testkit::StallingHttpPeer::Connection;
    // The second bound is far longer than the first, so the 300 ms have to be what ends the calls;
    // the expected messages name that figure.
    constexpr net::CallBounds short_bounds{300ms, 60s};
    // This peer takes the request head and then stays quiet, so the client finishes its small
    // upload and waits for an answer.
    auto silent = [](Connection& c) { c.read_request_head(), c.hold(); };
    // This peer reads nothing, so a large upload fills the socket buffers and the client gets
    // stuck while sending.
    auto not_reading = [](Connection& c) { c.hold(); };
    // About 22 MB as WAV: more than loopback's socket buffers take in.
    const std::string long_turn(22 << 20, '\0');
    // Generic because the upload and token calls may return different result types. A success
    // becomes "answered", which then shows up in the mismatch.
    auto error_of = [](auto result) { return result.ok() ? std::string("answered") : result.error(); };
    struct Case {
        const char* name;
        testkit::StallingHttpPeer::Script script;
        // One signature for all the calls, so that a single table can hold them. The lambdas are
        // coroutines that use their captures while suspended; the table and the locals they refer
        // to must outlive the run. The base address comes by value, so the coroutine owns it.
        std::function<boost::asio::awaitable<std::string>(std::string base)> call;
        std::string error;
    };
    const Case cases[] = {
        {"OpenAI, no answer", silent,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             openai::OpenAiRealtimeSttRequest request{"k", {}, {}, {}, {}, {}};
             std::string pcm = two_samples_pcm;
             auto result = co_await openai::transcribe_captured_pcm(std::move(base), std::move(request), std::move(pcm),
                                                                    short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to call OpenAI transcription API: OpenAI did not answer within 300 ms"},
        {"OpenAI, upload stalled", not_reading,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             openai::OpenAiRealtimeSttRequest request{"k", {}, {}, {}, {}, {}};
             // The long recording is what separates this case from the one before: the same call
             // now fails while sending, and its message must say so instead of "did not answer".
             std::string pcm = long_turn;
             auto result = co_await openai::transcribe_captured_pcm(std::move(base), std::move(request), std::move(pcm),
                                                                    short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to call OpenAI transcription API: OpenAI stopped taking the request for 300 ms"},
        {"ElevenLabs, no answer", silent,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             elevenlabs::ElevenLabsSttRequest request{"k", {}, {}, {}};
             std::string pcm = two_samples_pcm;
             auto result =
                 co_await elevenlabs::transcribe_pcm(std::move(base), std::move(request), std::move(pcm), short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to call ElevenLabs STT: ElevenLabs did not answer within 300 ms"},
        {"ElevenLabs, upload stalled", not_reading,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             elevenlabs::ElevenLabsSttRequest request{"k", {}, {}, {}};
             std::string pcm = long_turn;
             auto result =
                 co_await elevenlabs::transcribe_pcm(std::move(base), std::move(request), std::move(pcm), short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to call ElevenLabs STT: ElevenLabs stopped taking the request for 300 ms"},
        {"ElevenLabs live token, no answer", silent,
         [&](std::string base) -> boost::asio::awaitable<std::string> {
             // The token request carries no recording, so it is tested against the silent peer
             // alone.
             std::string key = "k";
             auto result = co_await elevenlabs::create_realtime_token(std::move(base), std::move(key), short_bounds);
             co_return error_of(std::move(result));
         },
         "failed to create ElevenLabs Realtime token: ElevenLabs did not answer within 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the peer exists and again after it is gone, so its own sockets cancel out
        // and a difference would point to a connection the call left open.
        const int before = testkit::open_descriptor_count();
        auto peer = std::make_unique<testkit::StallingHttpPeer>(c.script);
        EXPECT_EQ(run_async(c.call(peer->base_url())), c.error);
        // Has to come before the second count, or the peer's open sockets would be counted as
        // leaks.
        peer.reset();
        EXPECT_EQ(testkit::open_descriptor_count(), before);
    }
}

// The status is 200, so the HTTP check lets the page through and the parser has to recognise it.
// The message names the problem without quoting the page.
TEST(CapturedUpload, AnHtmlTokenAnswerIsToldInWords) {
    TestServer server;
    server.respond("POST", "/", Response::bytes(200, "text/html", "<html>Sign in</html>"));
    EXPECT_EQ(run_async(elevenlabs::create_realtime_token(server.base_url(), "k")).error(),
              "failed to parse ElevenLabs Realtime token response: ElevenLabs answered with an HTML page, not JSON");
}

}  // namespace
}  // namespace orvane::stt
