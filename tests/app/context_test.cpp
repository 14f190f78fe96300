/*
 * Tests the decisions the window's shell makes before and around the page: building the
 * application context, judging versions and navigation, taking binary data out of JSON answers,
 * and choosing how the web view renders. The context tests start from a complete set of sources,
 * change one of them, and read the context only after the outcome says it was built. The answer
 * tests feed exact text to the two readers, where an empty result means the answer goes on as
 * JSON. The rendering test is a table of inputs in order of precedence.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/json.hpp"
#include "shell/bridge.hpp"
#include "tts/audio_result.hpp"
#include "shell/context.hpp"
#include "shell/embedded_text.hpp"

namespace orvane::assets::fixture {
const AssetTable& table();
std::span<const ScriptHash> script_hashes();
}  // namespace orvane::assets::fixture

namespace orvane::shell {
namespace {

// Pairs the real configuration and permission texts with the fixture's assets. The table and the
// hashes must come from the same place, since the build compares them. Each call returns a new
// value, so a test can overwrite one field without touching the next case.
ContextSources fixture_sources() {
    return {embedded_text::app_config, embedded_text::permissions, &assets::fixture::table(),
            assets::fixture::script_hashes()};
}

TEST(ApplicationContext, BuildsFromTheCompiledConfiguration) {
    auto outcome = build_context_on_own_thread(embedded_sources());
    // Stops here on a failed build and prints its message; the fields below mean something only
    // for a built context.
    ASSERT_EQ(outcome.kind, ContextOutcome::Kind::built) << outcome.message;
    const ApplicationContext& context = outcome.context;
    EXPECT_EQ(context.product_name, "Hey Orvane");
    EXPECT_EQ(context.version, ORVANE_APP_VERSION);
    EXPECT_EQ(context.identifier, "io.orvane.desktop");
    EXPECT_EQ(context.window.label, "main");
    EXPECT_EQ(context.window.title, "Hey Orvane");
    EXPECT_EQ(std::pair(context.window.width, context.window.height), std::pair(980, 800));
    EXPECT_EQ(std::pair(context.window.min_width, context.window.min_height), std::pair(920, 800));
    EXPECT_TRUE(context.window.resizable && context.window.decorations && context.window.visible);
    EXPECT_FALSE(context.window.fullscreen || context.window.maximized || context.window.incognito ||
                 context.window.always_on_top || context.window.zoom_hotkeys_enabled);
    // At four bytes a pixel, 4096 bytes are 1024 pixels, as in an icon of 32 by 32.
    EXPECT_EQ(context.window_icon_rgba.size(), 4096u);
    ASSERT_EQ(context.updater.endpoints.size(), 1u);
    // Empty in a build without an account service, which then offers no updates.
    EXPECT_EQ(context.updater.endpoints[0],
              ORVANE_API_BASE "/updates/{{target}}/{{arch}}/{{current_version}}?channel=beta");
}

TEST(ApplicationContext, GrantsOnlyThePluginCommandsOfTheFourDefaultSets) {
    auto outcome = build_context_on_own_thread(fixture_sources());
    ASSERT_EQ(outcome.kind, ContextOutcome::Kind::built) << outcome.message;
    const auto& context = outcome.context;
    for (const char* granted :
         {"plugin:app|version", "plugin:opener|open_url", "plugin:process|exit", "plugin:process|restart",
          "plugin:updater|check", "plugin:updater|download_and_install", "plugin:resources|close"})
        EXPECT_TRUE(context.grants(granted)) << granted;
    // The entry with a trailing space shows that names are compared whole, not trimmed or by
    // prefix. bootstrap_status is one of the application's own commands, which this plugin grant
    // does not list.
    for (const char* refused : {"plugin:global-shortcut|register", "plugin:shell|execute", "plugin:fs|read_file",
                                "plugin:app|version ", "bootstrap_status"})
        EXPECT_FALSE(context.grants(refused)) << refused;
    for (const char* url : {"https://example.com/", "http://x", "mailto:a@b.c", "tel:+1"})
        EXPECT_TRUE(context.opener_allows(url)) << url;
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "httpx://a", "smb://host/share"})
        EXPECT_FALSE(context.opener_allows(url)) << url;
}

TEST(ApplicationContext, FailuresNameTheirCause) {
    // The two sources are owned strings because changed configurations are made on the fly. The
    // message holds just the part after the prefix that the loop adds.
    struct Case {
        std::string app_config;
        std::string permissions;
        const char* message;
    };
    auto app = json::Value::parse(embedded_text::app_config);
    // Applies one change to a copy of the parsed configuration and returns it as text. The parsed
    // original stays as it was, so one case's change cannot leak into another.
    auto with = [&](auto change) {
        auto copy = app;
        change(copy);
        return copy.dump();
    };
    // Each case spoils one source and leaves the other valid, so the message can come from one
    // cause only. The wrong types check that the text names both the value found and the type
    // wanted.
    const Case cases[] = {
        {"not json", embedded_text::permissions, "the application configuration is not a JSON object"},
        {with([](auto& v) { v["version"] = "0.5"; }), embedded_text::permissions, "invalid version `0.5`"},
        {with([](auto& v) { v["windows"][0]["label"] = "other"; }), embedded_text::permissions,
         "the configuration must define exactly one window, main"},
        {with([](auto& v) { v["windows"][0]["width"] = "wide"; }), embedded_text::permissions,
         "invalid type: string \"wide\", expected u16"},
        {with([](auto& v) { v["windows"][0] = 1; }), embedded_text::permissions,
         "invalid type: integer `1`, expected struct WindowConfig"},
        {embedded_text::app_config, R"({"windows":["other"],"permissions":[]})",
         "the permission grant must name the window main only"},
    };
    for (const auto& c : cases) {
        ContextSources sources = fixture_sources();
        sources.app_config = c.app_config;
        sources.permissions = c.permissions;
        auto outcome = build_context_on_own_thread(sources);
        EXPECT_EQ(outcome.kind, ContextOutcome::Kind::build_failed);
        // The whole message is compared, so a change of wording in the build must be made here
        // too.
        EXPECT_EQ(outcome.message, std::string("generated application context failed during creation: ") + c.message);
    }
    ContextSources no_hashes = fixture_sources();
    // The fixture has two scripts, so an empty hash list is a mismatch of two against none. The
    // build has to fail then, rather than go on with scripts that have no hash.
    no_hashes.script_hashes = {};
    EXPECT_EQ(build_context_on_own_thread(no_hashes).message,
              "generated application context failed during creation: the script hash table does not match the "
              "embedded scripts");
}

TEST(ApplicationContext, VersionsAreSemantic) {
    EXPECT_TRUE(parse_version("0.5.7").ok());
    EXPECT_TRUE(parse_version("1.2.3-beta.1").ok());
    // Three numeric parts are required, no more and no fewer, without a leading zero ("01.2.3") or
    // a letter in front ("v1.2.3"). A suffix after a hyphen, as in the case above, is accepted.
    for (const char* bad : {"", "1", "1.", "1.2", "1.2.x", "01.2.3", "1.2.3.4", "v1.2.3"})
        EXPECT_FALSE(parse_version(bad).ok()) << bad;
}

TEST(Navigation, StaysOnTheApplicationsOwnOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"orvane://localhost/", true},
        {"orvane://localhost/settings", true},
        {"orvane://localhost", true},
        {"about:srcdoc", true},
        {"orvane://localhost.evil/", false},
        {"orvane://other/", false},
        {"https://example.com/", false},
        {"file:///home/user/dropped.txt", false},
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"mailto:a@b.c", false},
    };
    for (const auto& [uri, allowed] : cases) EXPECT_EQ(may_navigate_to(uri), allowed) << uri;
}

// The reader accepts one exact layout: plain numbers from 0 to 255 with no spaces, signs,
// fractions or leading zeros, and nothing after the array but the closing braces. The text comes
// from the real writer, so a change to its layout that the reader does not follow fails here.
TEST(AudioAnswer, TakesTheSynthesisAnswerAsWrittenAndNothingElse) {
    // Every byte value, as the core writes the answer of a synthesis command.
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    const std::string written = answer_envelope(tts::audio_result("audio/mpeg", all));
    auto taken = audio_answer(written);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->content_type, "audio/mpeg");
    EXPECT_EQ(taken->bytes, all);

    // The content type holds a quote, a comma and closing brackets, which would end the string or
    // the array early for a reader that ignores JSON escapes. The empty audio must still be taken,
    // as a present value with no bytes.
    taken = audio_answer(answer_envelope(tts::audio_result("audio/wav; codec=\"a,]}\"", "")));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->content_type, "audio/wav; codec=\"a,]}\"");
    EXPECT_EQ(taken->bytes, "");

    // Anything else crosses as JSON text.
    for (const char* other : {
             R"({"ok":{"contentType":"audio/mpeg","bytes":[1,2,256]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":[1,,2]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":[1,2,]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":[01]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":[1.5]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":[-1]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":[1000]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":[ 1]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":[1]},"x":1})",
             R"({"ok":{"contentType":7,"bytes":[1]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":"AQI="}})",
             R"({"ok":{"url":"u","status":200,"receivedBytes":3}})",
             R"({"ok":{"contentType":"audio/mpeg"})",
             R"({"error":"ElevenLabs TTS failed with status 401: no"})",
             R"({"ok":null})",
         })
        EXPECT_FALSE(audio_answer(other).has_value()) << other;
}

TEST(CapturedAnswer, TakesTheCaptureBufferAsWrittenAndNothingElse) {
    // The extremes and zero, as get_captured_audio writes them.
    auto taken = captured_answer(R"({"ok":{"sampleRate":16000,"channels":1,"samples":[0,1,-1,32767,-32768,256]}})");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->sample_rate, 16000u);
    EXPECT_EQ(taken->channels, 1u);
    // Each sample becomes two bytes, low byte first: 1 is 01 00, -1 is ff ff, 32767 is ff 7f,
    // -32768 is 00 80 and 256 is 00 01. Six samples make 12 bytes, and the length is passed
    // because the literal contains zero bytes that would otherwise end it.
    EXPECT_EQ(taken->pcm, std::string("\x00\x00\x01\x00\xff\xff\xff\x7f\x00\x80\x00\x01", 12));

    taken = captured_answer(R"({"ok":{"sampleRate":16000,"channels":1,"samples":[]}})");
    // A capture with no samples is still a capture; it must not be confused with the empty result
    // that marks an answer of another shape.
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->pcm, "");

    // Anything else crosses as JSON text.
    for (const char* other : {
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[32768]}})",
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[-32769]}})",
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[-0]}})",
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[01]}})",
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[1,]}})",
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[,1]}})",
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[1,,2]}})",
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[1.5]}})",
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[ 1]}})",
             R"({"ok":{"sampleRate":16000,"channels":1,"samples":[1]},"x":1})",
             R"({"ok":{"channels":1,"sampleRate":16000,"samples":[1]}})",
             R"({"ok":{"sampleRate":"16000","channels":1,"samples":[1]}})",
             R"({"ok":{"contentType":"audio/mpeg","bytes":[1,2]}})",
             R"({"error":"audio capture lock poisoned"})",
             R"({"ok":null})",
         })
        EXPECT_FALSE(captured_answer(other).has_value()) << other;
}

// The web view's rendering: a software OpenGL renderer turns hardware
// acceleration off, a hardware one keeps WebKit's own choice, and the user's
// forced choice wins.
TEST(WebViewRendering, TurnsAccelerationOffOnlyWhereOpenGlIsSoftware) {
    using enum HardwareAcceleration;
    // The four inputs stand in this order: the user's request, Mesa's software switch, the Gallium
    // driver name and the renderer name reported by OpenGL. An empty string means that the input
    // was not given.
    struct Case {
        RenderingInputs inputs;
        HardwareAcceleration acceleration;
    };
    // The order of precedence is request, then the two Mesa settings, then the renderer name. So
    // "always" beats both a software switch and llvmpipe, while "1" in the switch beats a hardware
    // renderer's name. Requests are matched by exact case: "ALWAYS" counts as none, and llvmpipe
    // then decides for never.
    const Case cases[] = {
        {{"", "", "", "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"}, webkit_default},
        {{"", "", "", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"}, webkit_default},
        {{"", "", "", "NVIDIA GeForce RTX 3060/PCIe/SSE2"}, webkit_default},
        // No name (no libEGL, no context): nothing is known to be slow, WebKit decides.
        {{"", "", "", ""}, webkit_default},
        {{"", "", "", "llvmpipe (LLVM 15.0.6, 256 bits)"}, never},
        {{"", "", "", "softpipe"}, never},
        {{"", "", "", "Software Rasterizer"}, never},
        {{"", "", "", "Google SwiftShader"}, never},
        // Mesa told to render in software, whatever the query would say.
        {{"", "1", "", "AMD Radeon RX 6600"}, never},
        {{"", "true", "", ""}, never},
        {{"", "0", "", "AMD Radeon RX 6600"}, webkit_default},
        {{"", "", "llvmpipe", "AMD Radeon RX 6600"}, never},
        {{"", "", "radeonsi", "AMD Radeon RX 6600"}, webkit_default},
        // The user's choice wins both ways.
        {{"always", "1", "", "llvmpipe (LLVM 15.0.6, 256 bits)"}, always},
        {{"on-demand", "", "", "llvmpipe"}, on_demand},
        {{"never", "", "", "AMD Radeon RX 6600"}, never},
        // An unknown word is no choice.
        {{"ALWAYS", "", "", "llvmpipe"}, never},
        {{"yes", "", "", "AMD Radeon RX 6600"}, webkit_default},
    };
    for (const Case& c : cases) {
        const RenderingChoice choice = choose_rendering(c.inputs);
        // Labels a failure with all four inputs, since the cases have no names of their own.
        const std::string what = std::string(c.inputs.requested) + "|" + std::string(c.inputs.libgl_always_software) +
                                 "|" + std::string(c.inputs.gallium_driver) + "|" + c.inputs.gl_renderer;
        EXPECT_EQ(choice.acceleration, c.acceleration) << what;
        // A reason is required even where WebKit's default is kept.
        EXPECT_FALSE(choice.reason.empty()) << what;
    }
    // The query of the driver is skipped only where its answer could not change the choice.
    EXPECT_TRUE(software_gl_forced({"", "1", "", ""}));
    // A software driver name is enough by itself, without the switch. The two checks below show
    // that a hardware driver name, or a switch set to 0, leaves the question to the renderer
    // query.
    EXPECT_TRUE(software_gl_forced({"", "", "softpipe", ""}));
    EXPECT_FALSE(software_gl_forced({"", "", "iris", ""}));
    EXPECT_FALSE(software_gl_forced({"", "0", "", ""}));
}

}  // namespace
}  // namespace orvane::shell
