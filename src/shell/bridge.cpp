#include "shell/bridge.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <utility>

#include "lib/encoding.hpp"
#include "lib/log.hpp"
#include "shell/embedded_text.hpp"

namespace orvane::shell {

namespace {

constexpr const char* channel_name = "orvane";
constexpr std::string_view token_placeholder = "__ORVANE_BRIDGE_TOKEN__";
// Asks the page for one message on the context channel, whose answer is nothing.
constexpr const char* context_channel_name = "orvaneContext";
constexpr const char* context_request_script =
    "window.webkit.messageHandlers.orvaneContext.postMessage(null).catch(() => {}); undefined";
constexpr const char* deliver_body = "if (window.__orvaneDeliver) window.__orvaneDeliver(name, payload);";
// The page's side of the benchmark's timing marks (see log::hop): each mark
// crosses with the page's own clock, in milliseconds since the epoch, and is
// written as "orvane page-hop <name> <ms>".
constexpr const char* hop_channel_name = "orvaneHop";
constexpr const char* page_hop_script =
    "(() => { const channel = window.webkit.messageHandlers.orvaneHop;"
    " Object.defineProperty(window, '__orvaneHop', {value: (name) => void channel.postMessage("
    "name + ' ' + (performance.timeOrigin + performance.now())).catch(() => {})}); })();";
// The benchmark's yardstick for a reply's way: the same page with its
// presence picture drawn once per state and never animated.
constexpr const char* still_picture_script = "Object.defineProperty(window, '__orvaneStillPicture', {value: true});";

// The benchmark's sweep of what holds a reply: the page consumers it takes
// away (ORVANE_HOP_WITHOUT, names of lower-case letters and dashes, comma-separated).
std::string taken_away_names(std::string_view names) {
    std::string kept;
    for (const char c : names)
        if ((c >= 'a' && c <= 'z') || c == '-' || c == ',') kept.push_back(c);
    return kept;
}

std::string taken_away_script(const std::string& names) {
    return "Object.defineProperty(window, '__orvaneBenchWithout', {value: '" + names + "'});";
}

// The sweep's stylesheet effects over the presence canvas, each taken away by a rule of the user's level.
std::string taken_away_style(const std::string& names) {
    static const std::pair<const char*, const char*> rules[] = {
        {"caption-mask", ".caption-feed.overlay { -webkit-mask-image: none !important; mask-image: none !important; }"},
        {"caption-backdrop",
         ".caption .bubble, .caption > p { -webkit-backdrop-filter: none !important; backdrop-filter: none !important; "
         "}"},
        {"caption-blur", ".caption { filter: none !important; }"},
        {"caption-rise", ".caption { animation: none !important; }"},
        // Trials that leave the look as it is: each caption's painting, or the feed's, contained.
        {"caption-contained", ".caption { contain: paint !important; }"},
        {"feed-contained", ".caption-feed.overlay { contain: layout paint !important; }"},
        // Trials of the rise: the older captions' animations taken away, the rise's fade or its move alone, and
        // the move made by the caption's offset instead of a transform.
        {"older-still", ".caption:not(:last-child) { animation: none !important; }"},
        {"rise-fade-only",
         "@keyframes trial-fade { from { opacity: 0; } } .caption { animation-name: trial-fade !important; }"},
        {"rise-move-only",
         "@keyframes trial-move { from { transform: translateY(8px); } } "
         ".caption { animation-name: trial-move !important; }"},
        {"rise-by-top",
         "@keyframes trial-top { from { opacity: 0; top: 8px; } } "
         ".caption { position: relative; animation-name: trial-top !important; }"},
        // A trial of where the frames' repaints reach: everything beside the presence area left unpainted but
        // the buttons, which the benchmark's turns press.
        {"console-hidden",
         ".voice-console, .monitor-panel, header { visibility: hidden !important; } "
         ".voice-console button { visibility: visible !important; }"},
        {"gauges-unmoved",
         ".mini-gauge > span, .level > span, .timeout-track > span, .mini-gauge.audio-meter::after "
         "{ transition: none !important; }"},
        {"panel-header-hidden", ".monitor-panel, header { visibility: hidden !important; }"},
        // Which part of the console: its input level, its state line, its speech gauges, its tips.
        {"level-hidden", ".voice-console .level { visibility: hidden !important; }"},
        {"state-line-hidden", ".voice-console .voice-state { visibility: hidden !important; }"},
        {"timers-hidden", ".voice-console .timer-stack { visibility: hidden !important; }"},
        {"tips-hidden", ".voice-console .tip-bubble { visibility: hidden !important; }"},
        // Which blur: the one of the caption before the last two, or those of all older ones.
        {"third-unblurred", ".caption:nth-last-child(3) { filter: none !important; }"},
        {"older-unblurred", ".caption:nth-last-child(n+4) { filter: none !important; }"},
        // The older captions' fade made a step of their blur, so each is painted through one layer, not two.
        {"blur-with-opacity",
         ".caption:nth-last-child(n+4) { opacity: 1 !important; filter: blur(0.6px) opacity(0.48) !important; } "
         ".caption:nth-last-child(3) { opacity: 1 !important; filter: blur(0.2px) opacity(0.7) !important; }"},
        // What else a rise's frame paints: the presence canvas under the captions, the stage's shadow.
        {"canvas-hidden", ".presence-canvas { visibility: hidden !important; }"},
        {"stage-unshadowed", ".voice-stage { box-shadow: none !important; }"},
        // The console as it was before its size and layout were contained.
        {"console-uncontained", ".voice-console { contain: none !important; }"},
    };
    std::string style;
    for (const auto& [name, rule] : rules)
        if (("," + names + ",").find("," + std::string(name) + ",") != std::string::npos) style += rule;
    return style;
}

std::string with_token(std::string script, const std::string& token) {
    const auto at = script.find(token_placeholder);
    if (at != std::string::npos) script.replace(at, token_placeholder.size(), token);
    return script;
}

void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source) {
    const char* const allow[] = {"orvane://*/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// A reply's audio crosses as one base64 string in an object the page's
// bridge script turns into bytes, instead of as JSON text with a number per
// byte, several times its size, that the page parses and copies. Base64 is
// ASCII, which the web view keeps at a byte a character from end to end;
// byte characters above U+007F would cross as UTF-8, be widened to two
// bytes a character, and be copied again at each step. (Typed arrays do
// not survive the crossing of a reply.)
JSCValue* audio_envelope(JSCContext* context, const AudioAnswer& audio) {
    JSCValue* type = jsc_value_new_string(context, audio.content_type.c_str());
    const std::string text = encoding::base64(audio.bytes);
    GBytes* text_bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* bytes = jsc_value_new_string_from_bytes(context, text_bytes);
    g_bytes_unref(text_bytes);
    JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(value, "contentType", type);
    jsc_value_object_set_property(value, "base64", bytes);
    JSCValue* envelope = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(envelope, "audio", value);
    g_object_unref(value);
    g_object_unref(type);
    g_object_unref(bytes);
    return envelope;
}

// The capture buffer crosses the same way, as base64 of its 16-bit samples
// that the bridge script views as an Int16Array: the barge-in monitor reads
// the whole buffer ten times a second while a reply plays, and as JSON text
// (up to seven characters a sample) the web process would parse a number
// for every sample each time, beside the reply's media element starting.
JSCValue* captured_envelope(JSCContext* context, const CapturedAnswer& captured) {
    const std::string text = encoding::base64(captured.pcm);
    GBytes* text_bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* pcm = jsc_value_new_string_from_bytes(context, text_bytes);
    g_bytes_unref(text_bytes);
    JSCValue* rate = jsc_value_new_number(context, captured.sample_rate);
    JSCValue* channels = jsc_value_new_number(context, captured.channels);
    JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(value, "sampleRate", rate);
    jsc_value_object_set_property(value, "channels", channels);
    jsc_value_object_set_property(value, "base64", pcm);
    JSCValue* envelope = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(envelope, "captured", value);
    for (JSCValue* owned : {value, rate, channels, pcm}) g_object_unref(owned);
    return envelope;
}

// The answer of a message that only marks or asks for nothing.
void answer_nothing(WebKitScriptMessageReply* reply, JSCContext* context) {
    JSCValue* none = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
}

JSCValue* answer_value(JSCContext* context, const std::string& envelope) {
    if (auto audio = audio_answer(envelope)) return audio_envelope(context, *audio);
    if (auto captured = captured_answer(envelope)) return captured_envelope(context, *captured);
    return jsc_value_new_string(context, envelope.c_str());
}

}  // namespace

// WebKit makes the values of the page's messages in one script context of
// its own, and lets that context go once no message has come for 10 s; the
// value of a reply must be made in the context it keeps now. A command that
// outlives that quiet (one that waits for the user at the keyring's unlock
// prompt) would otherwise answer in a context WebKit has let go and replaced,
// beside the one it uses, which corrupts its heap. So an answer is made in
// the context of the page's latest message while that one is recent, and
// otherwise once the page has sent a message at the bridge's asking.
class ReplyContexts {
public:
    using Use = std::function<void(JSCContext*)>;

    ReplyContexts(std::chrono::milliseconds fresh_for, std::function<void()> ask_page)
        : fresh_for_(fresh_for), ask_page_(std::move(ask_page)) {}
    ~ReplyContexts() {
        answer_waiting(nullptr);
        if (latest_) g_object_unref(latest_);
    }
    ReplyContexts(const ReplyContexts&) = delete;
    ReplyContexts& operator=(const ReplyContexts&) = delete;

    // Every message of the page, whatever its channel, comes in WebKit's current context.
    void seen(JSCContext* context) {
        if (context != latest_) {
            // A context WebKit let go is freed at the top of the loop, not inside its signal.
            if (latest_) g_idle_add(unref_later, latest_);
            latest_ = JSC_CONTEXT(g_object_ref(context));
        }
        latest_at_ = std::chrono::steady_clock::now();
        answer_waiting(context);
    }

    // Runs `use` in WebKit's current context, or with none when the page does not answer.
    void use_current(Use use) {
        const bool fresh = latest_ && std::chrono::steady_clock::now() - latest_at_ < fresh_for_;
        if (fresh && waiting_.empty()) return use(latest_);
        waiting_.push_back(std::move(use));
        if (!ask_page_) return answer_waiting(nullptr);
        if (asked_timer_) return;
        asked_timer_ = g_timeout_add(page_answers_within_ms, on_page_silent, this);
        ask_page_();
    }

    // The window is going: nothing more is asked of its page.
    void detach() {
        ask_page_ = nullptr;
        answer_waiting(nullptr);
    }

private:
    static constexpr guint page_answers_within_ms = 2000;

    static gboolean unref_later(gpointer context) {
        g_object_unref(context);
        return G_SOURCE_REMOVE;
    }
    static gboolean on_page_silent(gpointer self) {
        auto* contexts = static_cast<ReplyContexts*>(self);
        contexts->asked_timer_ = 0;
        contexts->answer_waiting(nullptr);
        return G_SOURCE_REMOVE;
    }
    // The answers waiting for a context, in the order they came, in `context` (none: the page did not answer).
    void answer_waiting(JSCContext* context) {
        if (asked_timer_) g_source_remove(asked_timer_);
        asked_timer_ = 0;
        for (auto& use : std::exchange(waiting_, {})) use(context);
    }

    std::chrono::milliseconds fresh_for_;
    std::function<void()> ask_page_;
    JSCContext* latest_ = nullptr;
    std::chrono::steady_clock::time_point latest_at_;
    std::vector<Use> waiting_;
    guint asked_timer_ = 0;
};

namespace {

// Holds the page's pending promise until the core answers it.
class PendingReply : public std::enable_shared_from_this<PendingReply> {
public:
    PendingReply(WebKitScriptMessageReply* reply, std::shared_ptr<ReplyContexts> contexts)
        : reply_(webkit_script_message_reply_ref(reply)), contexts_(std::move(contexts)) {}
    ~PendingReply() {
        // An error message carries no script value, so it needs no context.
        if (!answered_) webkit_script_message_reply_return_error_message(reply_, "the command was dropped");
        webkit_script_message_reply_unref(reply_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void settle(const std::string& envelope) {
        if (settled_) return;
        settled_ = true;
        contexts_->use_current([self = shared_from_this(), envelope](JSCContext* context) {
            if (!context) return;
            JSCValue* value = answer_value(context, envelope);
            webkit_script_message_reply_return_value(self->reply_, value);
            g_object_unref(value);
            self->answered_ = true;
        });
    }

private:
    WebKitScriptMessageReply* reply_;
    std::shared_ptr<ReplyContexts> contexts_;
    bool settled_ = false;
    bool answered_ = false;
};

// The benchmark's marks around one command: taken, answered, and handed to the web view.
Bridge::Answer traced_answer(const std::string& command, Bridge::Answer answer) {
    log::hop("command " + command + " taken");
    return [command, answer = std::move(answer)](std::string envelope) {
        log::hop("command " + command + " answered");
        answer(std::move(envelope));
        log::hop("command " + command + " handed over");
    };
}

CommandResult not_allowed(const CallArgs& call) {
    return fail("command " + call.command + " is not allowed for the window main");
}

}  // namespace

bool is_own_document(std::string_view uri) { return uri.substr(0, start_url.size()) == start_url; }

bool may_navigate_to(std::string_view uri) {
    // about:srcdoc frames take their parent's document; nothing else leaves the page's origin.
    return is_own_document(uri) || uri == page_origin || uri == "about:srcdoc";
}

std::optional<AudioAnswer> audio_answer(std::string_view envelope) {
    constexpr std::string_view head = "{\"ok\":{\"contentType\":";
    constexpr std::string_view middle = ",\"bytes\":[";
    constexpr std::string_view tail = "]}}";
    if (envelope.substr(0, head.size()) != head) return std::nullopt;
    std::size_t at = head.size();
    // The content type: one JSON string, escapes and all.
    if (at >= envelope.size() || envelope[at] != '"') return std::nullopt;
    std::size_t end = at + 1;
    while (end < envelope.size() && envelope[end] != '"') end += envelope[end] == '\\' ? 2 : 1;
    if (end >= envelope.size()) return std::nullopt;
    auto type = json::Value::parse(envelope.substr(at, end + 1 - at), nullptr, false);
    if (!type.is_string()) return std::nullopt;
    at = end + 1;
    if (envelope.substr(at, middle.size()) != middle) return std::nullopt;
    at += middle.size();
    if (envelope.size() < at + tail.size() || envelope.substr(envelope.size() - tail.size()) != tail)
        return std::nullopt;
    const std::string_view list = envelope.substr(at, envelope.size() - tail.size() - at);
    AudioAnswer audio{type.get<std::string>(), {}};
    audio.bytes.reserve(list.size() / 3 + 1);
    // Written by the core as plain decimals from 0 to 255 with commas between them: nothing else is taken.
    unsigned value = 0;
    int digits = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        const char c = i < list.size() ? list[i] : ',';
        if (c >= '0' && c <= '9') {
            if ((digits == 1 && value == 0) || digits == 3) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
            ++digits;
        } else if (c == ',') {
            if (digits == 0) {
                if (list.empty()) break;
                return std::nullopt;
            }
            if (value > 255) return std::nullopt;
            audio.bytes.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
        } else {
            return std::nullopt;
        }
    }
    return audio;
}

namespace {

// A plain decimal without leading zeros at `at`, at most `limit`; moves `at` past it.
std::optional<unsigned> read_decimal(std::string_view text, std::size_t& at, unsigned limit) {
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at > start && value == 0) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        if (value > limit) return std::nullopt;
        ++at;
    }
    if (at == start) return std::nullopt;
    return value;
}

bool read_literal(std::string_view text, std::size_t& at, std::string_view literal) {
    if (text.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
}

}  // namespace

std::optional<CapturedAnswer> captured_answer(std::string_view envelope) {
    constexpr std::string_view tail = "]}}";
    if (envelope.size() < tail.size() || envelope.substr(envelope.size() - tail.size()) != tail) return std::nullopt;
    std::size_t at = 0;
    CapturedAnswer captured;
    if (!read_literal(envelope, at, "{\"ok\":{\"sampleRate\":")) return std::nullopt;
    auto rate = read_decimal(envelope, at, 1'000'000);
    if (!rate || !read_literal(envelope, at, ",\"channels\":")) return std::nullopt;
    auto channels = read_decimal(envelope, at, 64);
    if (!channels || !read_literal(envelope, at, ",\"samples\":[")) return std::nullopt;
    captured.sample_rate = *rate;
    captured.channels = *channels;
    const std::size_t end = envelope.size() - tail.size();
    captured.pcm.reserve((end - at) / 3 * 2);
    // Written by the core as plain decimals from -32768 to 32767 with commas between them: nothing else is taken.
    while (at < end) {
        if (!captured.pcm.empty() && !read_literal(envelope, at, ",")) return std::nullopt;
        const bool negative = read_literal(envelope, at, "-");
        auto magnitude = read_decimal(envelope, at, negative ? 32768 : 32767);
        if (!magnitude || (negative && *magnitude == 0)) return std::nullopt;
        const auto sample = static_cast<std::uint16_t>(negative ? 65536 - *magnitude : *magnitude);
        captured.pcm.push_back(static_cast<char>(sample & 0xff));
        captured.pcm.push_back(static_cast<char>(sample >> 8));
    }
    if (at != end) return std::nullopt;
    return captured;
}

// Copies a result once: a poll of large stored replies answers tens of megabytes.
std::string answer_envelope(const CommandResult& result) {
    if (!result.ok()) return "{\"error\":" + json::quote(result.error()) + "}";
    const std::string& value = result.value().text;
    std::string envelope;
    envelope.reserve(value.size() + 7);
    envelope.append("{\"ok\":").append(value).append("}");
    return envelope;
}

// How long after the page's latest message an answer is still made in its
// context: well inside WebKit's 10 s. The tests set it to 0, so that every
// answer first asks the page for a message.
std::chrono::milliseconds reply_context_fresh_for() {
    if (const char* set = std::getenv("ORVANE_REPLY_CONTEXT_FRESH_MS"))
        return std::chrono::milliseconds(std::atoi(set));
    return std::chrono::milliseconds(5000);
}

Bridge::Bridge(const ApplicationContext& context, app::Core& core, std::function<void(int)> quit)
    : context_(context),
      core_(core),
      quit_(std::move(quit)),
      token_(encoding::hex_lower(encoding::random_bytes(16))),
      contexts_(std::make_shared<ReplyContexts>(reply_context_fresh_for(), [this] { ask_page_for_context(); })) {}

Bridge::~Bridge() { contexts_->detach(); }

// A message on the context channel brings WebKit's current context along.
void Bridge::ask_page_for_context() {
    if (!view_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !is_own_document(uri)) return;
    webkit_web_view_evaluate_javascript(view_, context_request_script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean Bridge::on_context_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    JSCContext* context = jsc_value_get_context(value);
    answer_nothing(reply, context);
    static_cast<Bridge*>(self)->contexts_->seen(context);
    return TRUE;
}

gboolean Bridge::on_page_hop(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    static_cast<Bridge*>(self)->contexts_->seen(jsc_value_get_context(value));
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        std::string mark(text);
        g_free(text);
        // One mark a line, whatever a frame sends.
        std::replace(mark.begin(), mark.end(), '\n', ' ');
        log::line("orvane page-hop " + mark);
    }
    answer_nothing(reply, jsc_value_get_context(value));
    return TRUE;
}

void Bridge::install(WebKitUserContentManager* manager, WebKitWebView* view) {
    view_ = view;
    add_top_frame_script(manager, with_token(embedded_text::bridge_script, token_));
    add_top_frame_script(manager, embedded_text::click_rule_script);
    // Also without the marks: the window's cost is measured with a consumer taken away as well.
    if (const char* without = std::getenv("ORVANE_HOP_WITHOUT")) {
        const std::string names = taken_away_names(without);
        add_top_frame_script(manager, taken_away_script(names));
        if (const std::string style = taken_away_style(names); !style.empty()) {
            const char* const allow[] = {"orvane://*/*", nullptr};
            WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
                style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
            webkit_user_content_manager_add_style_sheet(manager, sheet);
            webkit_user_style_sheet_unref(sheet);
        }
    }
    if (log::hop_trace_enabled()) {
        add_top_frame_script(manager, page_hop_script);
        if (std::getenv("ORVANE_HOP_STILL_PICTURE")) add_top_frame_script(manager, still_picture_script);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, hop_channel_name, nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::orvaneHop", G_CALLBACK(on_page_hop), this);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, channel_name, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::orvane", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, context_channel_name, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::orvaneContext", G_CALLBACK(on_context_message),
                     this);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
    auto* bridge = static_cast<Bridge*>(self);
    if (bridge->observer_) bridge->observer_();
    bridge->contexts_->seen(jsc_value_get_context(value));
    auto pending = std::make_shared<PendingReply>(reply, bridge->contexts_);
    const char* uri = webkit_web_view_get_uri(bridge->view_);
    std::string message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = text;
        g_free(text);
    }
    bridge->handle(message, uri ? uri : "", [pending](std::string envelope) { pending->settle(envelope); });
    return TRUE;
}

void Bridge::handle(std::string_view message, std::string_view document_uri, Answer answer) {
    auto refuse = [&](const std::string& why) { answer(answer_envelope(fail(why))); };
    if (!is_own_document(document_uri)) return refuse("the command bridge answers only the application's own page");
    auto parsing = json::parse_within_depth(message);
    if (parsing.index() == 1 && std::get<json::Unparsed>(parsing) == json::Unparsed::too_deep)
        return refuse("the command bridge refuses JSON nested deeper than " + std::to_string(json::max_nesting_depth) +
                      " levels");
    if (parsing.index() == 1 || !std::get<json::Value>(parsing).is_object())
        return refuse("the command bridge expects a JSON object");
    json::Value& parsed = std::get<json::Value>(parsing);
    auto token = parsed.find("token");
    if (token == parsed.end() || !token->is_string() ||
        !encoding::constant_time_equal(token->get<std::string>(), token_))
        return refuse("the command bridge answers only the application's own page");
    auto command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) return refuse("the command bridge expects a command name");
    auto args = parsed.find("args");

    CallArgs call{command->get<std::string>(), args == parsed.end() ? json::Value::object() : *args};
    if (log::hop_trace_enabled()) answer = traced_answer(call.command, std::move(answer));
    if (handle_shell_command(call, answer)) return;
    core_.dispatcher->dispatch(std::move(call.command), std::move(call.args),
                               [answer](CommandResult result) { answer(answer_envelope(result)); });
}

bool Bridge::handle_shell_command(const CallArgs& call, const Answer& answer) {
    if (call.command.rfind("plugin:", 0) != 0) return false;
    auto reply = [&](const CommandResult& result) { answer(answer_envelope(result)); };
    if (!context_.grants(call.command)) {
        reply(not_allowed(call));
        return true;
    }
    const std::string& name = call.command;
    if (name == "plugin:app|version") reply(json::raw(json::Json(context_.version)));
    else if (name == "plugin:app|name") reply(json::raw(json::Json(context_.product_name)));
    else if (name == "plugin:app|identifier") reply(json::raw(json::Json(context_.identifier)));
    else if (name == "plugin:opener|open_url") {
        auto url = required_arg<std::string>(call, "url", json::read_text);
        if (!url.ok()) return reply(url.failure()), true;
        if (!context_.opener_allows(*url)) return reply(fail("not allowed to open url " + *url)), true;
        auto opened = core_.app->plugins().opener->open(*url);
        reply(opened.ok() ? CommandResult(json::raw_null()) : CommandResult(opened.failure()));
    } else if (name == "plugin:process|exit") {
        auto code = optional_arg<std::int32_t>(call, "code", json::read_integer<std::int32_t>);
        if (!code.ok()) return reply(code.failure()), true;
        reply(json::raw_null());
        core_.app->plugins().process->exit(code->value_or(0));
    } else if (name == "plugin:process|restart") {
        reply(json::raw_null());
        core_.app->plugins().process->restart();
    } else if (name.rfind("plugin:updater|", 0) == 0 || name == "plugin:resources|close") {
        // The answer may come long after this call returns (a download), so the
        // callback keeps its own copy of the answer function.
        core_.plugin_commands->dispatch(call, [answer](CommandResult result) { answer(answer_envelope(result)); });
    } else {
        reply(not_allowed(call));
    }
    return true;
}

void Bridge::deliver(std::string_view name, const std::string& payload_json) {
    if (!view_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !is_own_document(uri)) return;
    const std::string event(name);
    if (!g_utf8_validate(event.data(), event.size(), nullptr) ||
        !g_utf8_validate(payload_json.data(), payload_json.size(), nullptr))
        return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(view_, deliver_body, -1, g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

}  // namespace orvane::shell
