#pragma once
// The command bridge between the page and the core: the injected scripts,
// the one message channel, the shell's own commands and event delivery.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/core.hpp"
#include "shell/context.hpp"

namespace orvane::shell {

inline constexpr std::string_view scheme_name = "orvane";
inline constexpr std::string_view page_origin = "orvane://localhost";
inline constexpr std::string_view start_url = "orvane://localhost/";

// Whether a document at this address is the application's own page.
bool is_own_document(std::string_view uri);
// Whether a frame may navigate to this address.
bool may_navigate_to(std::string_view uri);

// What the page gets back for one call: {"ok": <value>} or {"error": "<text>"}.
std::string answer_envelope(const CommandResult& result);

// A synthesised reply's answer, {"ok":{"contentType":<text>,"bytes":[<0-255>,...]}}
// exactly as the synthesis commands write it: the content type and the bytes.
struct AudioAnswer {
    std::string content_type;
    std::string bytes;
};
// The audio answer in `envelope`, or nullopt for every other answer (which
// then crosses as its JSON text).
std::optional<AudioAnswer> audio_answer(std::string_view envelope);

// The capture buffer's answer, {"ok":{"sampleRate":<n>,"channels":<n>,"samples":[<-32768-32767>,...]}}
// exactly as get_captured_audio writes it: the format and the samples as
// 16-bit little-endian bytes.
struct CapturedAnswer {
    unsigned sample_rate = 0;
    unsigned channels = 0;
    std::string pcm;
};
// The captured answer in `envelope`, or nullopt for every other answer.
std::optional<CapturedAnswer> captured_answer(std::string_view envelope);

class ReplyContexts;

class Bridge {
public:
    using Answer = std::function<void(std::string envelope)>;

    Bridge(const ApplicationContext& context, app::Core& core, std::function<void(int)> quit);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Adds the bridge and click-rule scripts and the message channel.
    void install(WebKitUserContentManager* manager, WebKitWebView* view);

    // One message from the page, while the window shows `document_uri`.
    // `answer` is called exactly once, on the main thread.
    void handle(std::string_view message, std::string_view document_uri, Answer answer);

    // Delivers an event to the page's listeners (main thread only).
    void deliver(std::string_view name, const std::string& payload_json);

    // Called for every message before it is handled (for measurements).
    void set_message_observer(std::function<void()> observer) { observer_ = std::move(observer); }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_context_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self);
    static gboolean on_page_hop(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self);
    bool handle_shell_command(const CallArgs& call, const Answer& answer);
    void ask_page_for_context();

    const ApplicationContext& context_;
    app::Core& core_;
    std::function<void(int)> quit_;
    std::function<void()> observer_;
    std::string token_;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<ReplyContexts> contexts_;
};

}  // namespace orvane::shell
