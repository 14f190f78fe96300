/*
 * Checks how provider settings pass between JSON and a ProviderSettings record, in both
 * directions. On the reading side a table of texts goes through the text reader, and the rows that
 * suit it are parsed first and go through the value reader too, so that the two entry points agree
 * on what they accept and on their messages. On the writing side single numbers and strings are
 * set in an otherwise blank record and found again in the pretty output, then one sample record is
 * compared with complete pretty and compact texts. Those texts are finally read back, which ties
 * writer and reader together. The tests share only constant text and helper functions, so they can
 * run in any order.
 */
#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "secrets/provider_settings.hpp"

namespace orvane::secrets {
namespace {

// The eight text fields, all empty: the smallest record the reader accepts.
const std::string eight_texts = R"("deepgramApiKey":"","openaiApiKey":"","cartesiaApiKey":"","cartesiaVoiceId":"",)"
                                R"("elevenlabsApiKey":"","elevenlabsVoiceId":"","hermesSecret":"","replySecret":"")";

// The extra members start at column 161: one brace, 158 characters of texts and a comma come
// before them. The columns in the expected messages rest on this, so a change to the eight texts
// moves them. An empty argument would leave a trailing comma, which is not valid JSON.
std::string record_with(const std::string& extra) { return "{" + eight_texts + "," + extra + "}"; }

std::string without_position(const std::string& message) {
    return std::regex_replace(message, std::regex(" at line [0-9]+ column [0-9]+$"), "");
}

struct ReaderCase {
    const char* name;
    std::string text;
    // Empty: the text reads.
    std::string text_error;
    // Whether the same JSON, handed over as a parsed value, is refused with
    // the text's message less its position (it may also read, or not parse).
    enum class AsValue { same, reads, not_applicable } as_value = AsValue::same;
};

// Each row pins the exact message and its position, as well as whether the text is accepted. For a
// wrong type the column is where the offending value ends, or where it opens if it is an object:
// "vadStartLevel":"0.5" takes 21 characters after column 160, hence column 181.
TEST(ProviderSettingsReader, AcceptsAndRefusesAsTheRecordsRulesSay) {
    using V = ReaderCase::AsValue;
    // Elements go by position, counted from 0: "dark" is element 15, the 2 is element 16 and 1.25
    // is element 31, the last. The array is 161 characters long, and the two variants below are
    // cut from it.
    std::string all_32 = R"(["dg","oa","ca","cv","el","ev",null,"hs","rs",)"
                         R"(null,null,null,null,null,null,"dark",2,null,null,null,null,null,null,null,null,null,)"
                         R"(true,null,null,null,false,1.25])";
    // Cuts from the last comma, dropping ",1.25]", and closes the array again. That leaves 156
    // characters, so the short length is reported at the closing bracket.
    std::string only_31 = all_32.substr(0, all_32.rfind(',')) + "]";
    // Takes off the closing bracket and adds a 33rd element. Being an object, it has to be passed
    // over whole before the bracket at column 169, where the message points.
    std::string with_33 = all_32.substr(0, all_32.size() - 1) + ",{\"x\":1}]";

    const ReaderCase cases[] = {
        {"empty object names the first text field", "{}", "missing field `deepgramApiKey` at line 1 column 2"},
        {"eight empty texts", "{" + eight_texts + "}", ""},
        {"a missing text field later in the order", R"({"deepgramApiKey":"","openaiApiKey":""})",
         "missing field `cartesiaApiKey` at line 1 column 39"},
        {"duplicate known key", record_with(R"("openaiApiKey":"again")"),
         "duplicate field `openaiApiKey` at line 1 column 182", V::reads},
        {"duplicate unknown key is skipped", record_with(R"("x":1,"x":2)"), ""},
        {"string for a number", record_with(R"("vadStartLevel":"0.5")"),
         "invalid type for field `vadStartLevel`: expected a number or null, found a string at line 1 column 181"},
        {"a pasted key in a number field is not repeated", record_with(R"("vadStopLevel":"sk-proj-abc123")"),
         "invalid type for field `vadStopLevel`: expected a number or null, found a string at line 1 column 191"},
        {"number for a boolean", record_with(R"("echoGuardEnabled":1)"),
         "invalid type for field `echoGuardEnabled`: expected a boolean or null, found a number at line 1 column 180"},
        {"null for a required text", "{\"hermesSecret\":null}",
         "invalid type for field `hermesSecret`: expected a string, found null at line 1 column 20"},
        {"null for an optional field", record_with(R"("themeMode":null,"vadStopLevel":null)"), ""},
        {"object for a text", "{\"openaiApiKey\":{\"a\":1}}",
         "invalid type for field `openaiApiKey`: expected a string, found a map at line 1 column 17"},
        {"first wrong member in text order is reported", "{\"vadStartLevel\":\"x\",\n \"echoGuardEnabled\":1}",
         "invalid type for field `vadStartLevel`: expected a number or null, found a string at line 1 column 20",
         V::not_applicable},
        {"byte-order mark", "\xEF\xBB\xBF{" + eight_texts + "}", "unexpected byte order mark at line 1 column 1",
         V::not_applicable},
        {"trailing white space", "{" + eight_texts + "} \t\r\n", ""},
        {"trailing text", "{" + eight_texts + "}\n x",
         "syntax error while parsing value - invalid literal; expected end of input at line 2 column 2",
         V::not_applicable},
        {"number too large for a double", record_with("\"vadStartLevel\":1e400"),
         "number overflow parsing '1e400' at line 1 column 182", V::not_applicable},
        {"empty file", "",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
         "0",
         V::not_applicable},
        {"comment", "{" + eight_texts + "} // no",
         "syntax error while parsing value - invalid literal; "
         "expected end of input at line 1 column 162",
         V::not_applicable},
        {"raw control character: the message quotes none of the secret", "{\"openaiApiKey\":\"sk-secret\x01\"}",
         "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001 "
         "at line 1 column 27",
         V::not_applicable},
        {"unknown key with nested values", record_with(R"("extra":{"a":[1,{"b":[null,{"c":"d"}]}],"e":{}})"), ""},
        {"a string in the record's place", "\"x\"",
         "invalid type: a string, expected struct ProviderSettings at line 1 column 3"},
        {"32-element array", all_32, ""},
        {"31-element array", only_31,
         "invalid length 31, expected struct ProviderSettings with 32 elements at line 1 column 156"},
        {"33-element array", with_33, "invalid length 33, expected fewer elements in array at line 1 column 169"},
        {"boolean in the array's number place",
         R"(["","","","","","",null,"","",null,null,null,null,null,null,null,true)"
         R"(,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
         "invalid type for field `vadStartLevel`: expected a number or null, found a boolean at line 1 column 69"},
    };

    // The trace puts the row's name on any failure, since all rows share the same few assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_provider_settings_text(c.text);
        if (c.text_error.empty()) {
            EXPECT_TRUE(read.ok()) << read.error();
        } else {
            // An assertion that ends the whole test, not just this row: the error text is compared
            // only once the read is known to have failed.
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error(), c.text_error);
        }
        // Rows skipped here depend on the raw text: broken JSON, a byte-order mark, a number out
        // of range, or which of two wrong members comes first.
        if (c.as_value == V::not_applicable) continue;
        auto as_value = read_provider_settings(json::Value::parse(c.text));
        // A repeated key is the row where the two readers differ: the text is refused as a
        // duplicate, but the parsed value reads.
        if (c.text_error.empty() || c.as_value == V::reads) {
            EXPECT_TRUE(as_value.ok()) << as_value.error();
        } else {
            ASSERT_FALSE(as_value.ok());
            EXPECT_EQ(as_value.error(), without_position(c.text_error));
        }
    }
}

TEST(ProviderSettingsReader, TakesValuesAsTheyAreWithoutDefaults) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; it lies halfway between two
    // doubles and rounds to the even one, 9007199254740992. The spaces around the URL must
    // survive, and the unknown "extra" member must do no harm.
    auto read = read_provider_settings_text(record_with(
        R"("vadStartLevel":2,"ttsPlaybackRate":9007199254740993,"themeMode":"dark","echoGuardEnabled":false,)"
        R"("hermesBaseUrl":" http://x ","extra":[1])"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->vad_start_level, 2.0);
    EXPECT_EQ(read->tts_playback_rate, 9007199254740992.0);
    EXPECT_EQ(read->theme_mode, "dark");
    // An empty optional does not equal false, so this also shows that a stored false is kept apart
    // from an absent value.
    EXPECT_EQ(read->echo_guard_enabled, false);
    EXPECT_EQ(read->hermes_base_url, " http://x ");
    EXPECT_FALSE(read->vad_stop_level.has_value());
    EXPECT_FALSE(read->tts_output_volume.has_value());
}

// Reads members from the start, middle and end of the array, so a field added, dropped or moved in
// the order shifts at least one of them. The URL in element 6 is filled here, where the table's
// array has null.
TEST(ProviderSettingsReader, ArrayFormFillsFieldsInOrder) {
    auto read = read_provider_settings_text(
        R"(["dg","oa","ca","cv","el","ev","http://h","hs","rs",null,null,null,null,null,null,"dark",2,null,)"
        R"(null,null,null,null,null,null,null,null,true,null,null,null,false,1.25])");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->deepgram_api_key, "dg");
    EXPECT_EQ(read->elevenlabs_voice_id, "ev");
    EXPECT_EQ(read->hermes_base_url, "http://h");
    EXPECT_EQ(read->reply_secret, "rs");
    EXPECT_EQ(read->theme_mode, "dark");
    EXPECT_EQ(read->vad_start_level, 2.0);
    EXPECT_EQ(read->show_speech_timeout_gauge, true);
    EXPECT_EQ(read->echo_guard_enabled, false);
    EXPECT_EQ(read->tts_playback_rate, 1.25);
}

// The line for one member in the pretty form.
std::string pretty_line(const std::string& written, const std::string& key) {
    // Matching the line break, the two-space indent and the quoted key finds a member at the top
    // level only, not the same word inside a value. The first member matches too, as a line break
    // follows the opening brace.
    const auto at = written.find("\n  \"" + key + "\": ");
    if (at == std::string::npos) return "<missing>";
    const auto end = written.find('\n', at + 1);
    // Skips the line break before the member and stops ahead of the next, keeping indent and
    // trailing comma. With breaks at 1 and 11, it takes 9 characters from position 2.
    return written.substr(at + 1, end - at - 1);
}

TEST(ProviderSettingsWriter, WritesNumbersAndStringsInTheirFixedForms) {
    struct NumberCase {
        double value;
        const char* text;
    };
    // Rows sit on both sides of each change of form: 1e-5 is written out but 9.9e-6 keeps its
    // exponent, and 1e15 is written out but 1e16 is not. Whole numbers written out get ".0",
    // positive exponents get a plus sign, and NaN and infinity become null because JSON has no
    // form for them.
    const NumberCase numbers[] = {
        {0.0, "0.0"},
        {2000.0, "2000.0"},
        {2.0, "2.0"},
        {0.45, "0.45"},
        {1.25, "1.25"},
        {-2.5, "-2.5"},
        {1e-5, "0.00001"},
        {9.9e-6, "9.9e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {-1.2345678901234567e+300, "-1.2345678901234567e+300"},
        {9007199254740993.0, "9007199254740992.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.text);
        ProviderSettings settings;
        settings.vad_start_level = c.value;
        // The expected line ends in a comma because vadStartLevel is not the last member; the last
        // one, ttsPlaybackRate, would have none.
        EXPECT_EQ(pretty_line(write_provider_settings_pretty(settings), "vadStartLevel"),
                  std::string("  \"vadStartLevel\": ") + c.text + ",");
    }

    struct StringCase {
        std::string value;
        const char* text;
    };
    const StringCase strings[] = {
        {std::string("a\x01z"), R"("a\u0001z")"},
        {"\x1f", R"("\u001f")"},
        {"\"\\/", R"("\"\\/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\x7f", "\"\x7f\""},
        {std::string("nul\0in", 6), R"("nul\u0000in")"},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.text);
        ProviderSettings settings;
        settings.cartesia_voice_id = c.value;
        EXPECT_EQ(pretty_line(write_provider_settings_pretty(settings), "cartesiaVoiceId"),
                  std::string("  \"cartesiaVoiceId\": ") + c.text + ",");
    }
}

// Sets some fields of each kind and leaves others alone, so the golden texts show both: unset
// texts come out as "", unset optional fields as null. The whole number 2 must appear as 2.0.
ProviderSettings sample_settings() {
    ProviderSettings s;
    s.deepgram_api_key = "dg";
    s.cartesia_voice_id = "voice";
    s.hermes_base_url = "http://127.0.0.1:8644";
    s.reply_secret = "r";
    s.theme_mode = "dark";
    s.vad_start_level = 2;
    s.speech_end_relative_level = 0.45;
    s.show_speech_timeout_gauge = true;
    s.echo_guard_enabled = false;
    s.tts_playback_rate = 1.25;
    return s;
}

TEST(ProviderSettingsWriter, PrettyAndCompactFormsGolden) {
    // Pins member order, two-space indent and the lack of a line break after the closing brace. A
    // new field has to be added here and in the compact text at the same place.
    const std::string pretty = R"({
  "deepgramApiKey": "dg",
  "openaiApiKey": "",
  "cartesiaApiKey": "",
  "cartesiaVoiceId": "voice",
  "elevenlabsApiKey": "",
  "elevenlabsVoiceId": "",
  "hermesBaseUrl": "http://127.0.0.1:8644",
  "hermesSecret": "",
  "replySecret": "r",
  "realtimeSttProvider": null,
  "ttsProvider": null,
  "elevenlabsSttInputMode": null,
  "openaiSttInputMode": null,
  "deepgramSttInputMode": null,
  "conversationLocale": null,
  "themeMode": "dark",
  "vadStartLevel": 2.0,
  "vadStopLevel": null,
  "microphoneInputVolume": null,
  "ttsOutputVolume": null,
  "speechEndDelayMs": null,
  "maxSpeechLengthMs": null,
  "speechEndRelativeLevel": 0.45,
  "openaiRealtimeDelay": null,
  "openaiRealtimeChunkMs": null,
  "interruptStartLevel": null,
  "showSpeechTimeoutGauge": true,
  "showSpeechEndCountdown": null,
  "pauseOtherMediaOnSpeech": null,
  "sendNonSpeechSoundsToAgent": null,
  "echoGuardEnabled": false,
  "ttsPlaybackRate": 1.25
})";
    const std::string compact =
        R"({"deepgramApiKey":"dg","openaiApiKey":"","cartesiaApiKey":"","cartesiaVoiceId":"voice",)"
        R"("elevenlabsApiKey":"","elevenlabsVoiceId":"","hermesBaseUrl":"http://127.0.0.1:8644","hermesSecret":"",)"
        R"("replySecret":"r","realtimeSttProvider":null,"ttsProvider":null,"elevenlabsSttInputMode":null,)"
        R"("openaiSttInputMode":null,"deepgramSttInputMode":null,"conversationLocale":null,"themeMode":"dark",)"
        R"("vadStartLevel":2.0,"vadStopLevel":null,"microphoneInputVolume":null,"ttsOutputVolume":null,)"
        R"("speechEndDelayMs":null,"maxSpeechLengthMs":null,"speechEndRelativeLevel":0.45,"openaiRealtimeDelay":null,)"
        R"("openaiRealtimeChunkMs":null,"interruptStartLevel":null,"showSpeechTimeoutGauge":true,)"
        R"("showSpeechEndCountdown":null,"pauseOtherMediaOnSpeech":null,"sendNonSpeechSoundsToAgent":null,)"
        R"("echoGuardEnabled":false,"ttsPlaybackRate":1.25})";
    const auto settings = sample_settings();
    EXPECT_EQ(write_provider_settings_pretty(settings), pretty);
    EXPECT_EQ(write_provider_settings_compact(settings), compact);

    // Both forms read back as the same record.
    for (const auto& text : {pretty, compact}) {
        auto read = read_provider_settings_text(text);
        // Stops before value() is used on a read that failed.
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read.value(), settings);
    }
}

}  // namespace
}  // namespace orvane::secrets
