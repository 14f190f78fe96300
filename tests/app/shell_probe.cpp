// Runs the real window with the embedded page and drives it through the
// page's own JavaScript world, printing one line per check:
//   orvane-shell-probe bridge          the bridge, events and refusals
//   orvane-shell-probe storage-write   puts a value in local storage
//   orvane-shell-probe storage-read    prints that value back (a later run)
//   orvane-shell-probe hung-keyring    the window and other commands go on
//                                      while the Secret Service is stopped
//   orvane-shell-probe bench [calls]   round trips of bootstrap_status and of
//                                      get_recent_audio_level, with their CPU
//   orvane-shell-probe bench-paced [calls] [ms]
//                                      the same calls one every ms (the level
//                                      poll's pace), and the idle page's CPU
//   orvane-shell-probe bench-audio FILE [calls]
//                                      a synthesis answer of FILE's bytes, from
//                                      the page's call to the bytes in the page
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include "kit/test_server.hpp"
#include "shell/startup.hpp"
#include "shell/window.hpp"

namespace {

using orvane::shell::MainWindow;

// Stands in for the desktop's handler: the addresses the page's clicks handed over.
class RecordingOpener : public orvane::UrlOpener {
public:
    // The list is shared with the click steps: the opener adds to it when a link is taken over,
    // and the last of those steps reads it.
    explicit RecordingOpener(std::shared_ptr<std::vector<std::string>> opened) : opened_(std::move(opened)) {}
    // Reports success without opening anything, so the caller goes on as if the desktop had taken
    // the address.
    orvane::Status open(const std::string& url) override {
        opened_->push_back(url);
        return orvane::success();
    }

private:
    std::shared_ptr<std::vector<std::string>> opened_;
};

// One check, filled in by position in the lists below. The runner calls `before`, runs the body in
// the page, and then compares or prints; the fields left out stay empty and are skipped.
struct Step {
    std::string name;
    std::string body;  // an async function body in the page's world
    std::string expected;  // the string it must return; empty: print it
    std::function<void()> before;
    // When set, what the core side saw once the body has run is checked instead.
    std::function<std::string()> native;
};

// Runs the steps one after another without blocking the main loop: next starts a script, on_result
// receives its outcome, check judges it and calls next again. The pending call holds a raw pointer
// to the runner, so the runner must outlive it; main keeps it until the application has ended.
class StepRunner {
public:
    StepRunner(WebKitWebView* view, std::vector<Step> steps, std::function<void(int)> done)
        : view_(view), steps_(std::move(steps)), done_(std::move(done)) {}

    void start() { next(); }

private:
    static void on_result(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<StepRunner*>(data);
        GError* error = nullptr;
        // A null result means that the script threw, rejected or could not run. The error is then
        // owned here and freed, and its message becomes the result, so a step with an expectation
        // fails with a readable cause and the run continues.
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string got;
        if (!value) {
            got = std::string("script error: ") + (error ? error->message : "unknown");
            if (error) g_error_free(error);
        } else {
            // The text is a new allocation and the value a reference of its own. The text is
            // copied into `got` before both are released.
            char* text = jsc_value_to_string(value);
            got = text;
            g_free(text);
            g_object_unref(value);
        }
        self->check(got);
    }

    void check(const std::string& script_result) {
        const Step& step = steps_[index_];
        // A native check replaces the script's result altogether, so what the script returned is
        // not looked at in such a step.
        const std::string got = step.native ? step.native() : script_result;
        // A step without an expectation is a measurement or a value to show; it cannot fail the
        // run.
        if (step.expected.empty()) std::printf("%s %s\n", step.name.c_str(), got.c_str());
        else if (got == step.expected) std::printf("ok %s\n", step.name.c_str());
        else {
            std::printf("FAIL %s\n  got:      %s\n  expected: %s\n", step.name.c_str(), got.c_str(),
                        step.expected.c_str());
            failed_ = true;
        }
        // Output to a pipe is buffered in blocks; flushing after each step keeps the finished
        // lines if a later step hangs or the process is ended.
        std::fflush(stdout);
        ++index_;
        // Starts the next script and returns. Its result arrives later from the main loop, so a
        // long list of steps does not nest calls.
        next();
    }

    void next() {
        // A failed step does not stop the ones after it. The exit status is decided here, once,
        // after the last step: 1 if any failed, otherwise 0.
        if (index_ == steps_.size()) return done_(failed_ ? 1 : 0);
        const Step& step = steps_[index_];
        // Runs to its end on the main thread before the script is started, so whatever it stops,
        // emits or measures comes ahead of the body.
        if (step.before) step.before();
        // The length of -1 means the text ends at its zero byte. No world is named, so the body
        // runs in the page's own world, where window.__orvane can be seen.
        webkit_web_view_call_async_javascript_function(view_, step.body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_result, this);
    }

    WebKitWebView* view_;
    std::vector<Step> steps_;
    std::function<void(int)> done_;
    // The step in progress. It moves on in check, after the result has been judged, so next and
    // check refer to the same step.
    std::size_t index_ = 0;
    bool failed_ = false;
};

// Both arguments are JavaScript source, so a command name brings its own quotes. A resolved call
// gives "resolved:" and JSON. A rejected one gives the type and the text of what was thrown: a
// plain string reads "string:...", while an Error object would read "object:..." and fail the
// checks.
std::string rejection(const std::string& command, const std::string& args) {
    return "try { const v = await window.__orvane.invoke(" + command + ", " + args +
           "); return 'resolved:' + JSON.stringify(v); } catch (e) { return typeof e + ':' + e; }";
}

// With "allow-scripts" alone the frame gets an opaque origin, although the page wrote its content.
// The frame reports whichever it finds: an injected bridge, no message channel, an answer or a
// rejection. The expected text is an answer holding an error, so the channel must exist in the
// frame and the refusal must come from the application's side. The page's promise settles on the
// first message that carries a probe text.
const char* foreign_frame_call = R"js(
  return await new Promise((resolve) => {
    window.addEventListener("message", (event) => { if (event.data && event.data.probe) resolve(event.data.probe); });
    const frame = document.createElement("iframe");
    frame.sandbox = "allow-scripts";
    frame.srcdoc = `<script>
      const send = (text) => parent.postMessage({ probe: text }, "*");
      const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane;
      if (typeof window.__orvane !== "undefined") send("bridge injected into a frame");
      else if (!channel) send("no channel");
      else channel.postMessage(JSON.stringify({ token: "0", command: "bootstrap_status", args: {} }))
        .then((answer) => send(String(answer)), (error) => send("rejected: " + error));
    <\/script>`;
    document.body.appendChild(frame);
  });
)js";

// Fetched from the page itself, so the web view's own request paths reach
// the scheme handler (an escape is decoded once, never twice); the types are
// those the web view took from the handler, as a frame's document shows them.
const char* served_files = R"js(
  const get = async (path) => new Uint8Array(await (await fetch(path)).arrayBuffer());
  const same = (a, b) => a.length === b.length && a.every((byte, i) => byte === b[i]);
  const typeOf = (path) => new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.onload = () => { resolve(frame.contentDocument.contentType); frame.remove(); };
    frame.src = path;
    document.body.appendChild(frame);
  });
  const shell = await get("/index.html");
  const artwork = await get("/media/hey-orvane-login-dark.webp");
  const which = (file) => (same(file, shell) ? "page shell" : same(file, artwork) ? "artwork" : "other");
  const module = document.querySelector("script[type=module][src]").getAttribute("src");
  return JSON.stringify({
    encoded: which(await get("/media/hey-orvane%2Dlogin-dark.webp")),
    encodedTwice: which(await get("/media/hey-orvane%252Dlogin-dark.webp")),
    route: which(await get("/settings/")),
    unknownStylesheet: which(await get("/_app/immutable/missing-Zz99Yy00.css")),
    shell: document.contentType,
    artwork: await typeOf("/media/hey-orvane-login-dark.webp"),
    module: await typeOf(module),
  });
)js";

// A synthesised reply's audio reaches the page as its exact bytes, in one typed
// array; its content type beside it. Served by a stand-in speech service.
std::string synthesis_call(const orvane::testkit::TestServer& server) {
    // The page recomputes each byte as (i * 7) % 256, the rule bridge_steps uses to fill the
    // answer, so byte 37 must be 259 % 256 = 3. The loop stops at the first difference, and a
    // wrong length gives false without comparing. The type tag is returned as well, since a plain
    // array with equal numbers would pass the comparison.
    return "const r = await window.__orvane.invoke('synthesize_cartesia_tts', {request: {apiKey: 'k', voiceId: 'v', "
           "text: 'hello', modelId: 'sonic-3', outputFormat: 'wav', url: '" +
           server.base_url() +
           "/tts/bytes'}});"
           "const b = r.bytes;"
           "let same = b.length === 700;"
           "for (let i = 0; same && i < b.length; i += 1) same = b[i] === (i * 7) % 256;"
           "return [r.contentType, Object.prototype.toString.call(b), b.length, same].join(' ');";
}

// The core is captured by reference in a step, so it must live as long as the steps do. The order
// of the list matters too: the page keeps its event records on window between steps.
std::vector<Step> bridge_steps(orvane::app::Core& core) {
    const std::string bootstrap =
        R"({"app":"Hey Orvane","phase":"Pre-M1 skeleton","transport":"Hermes webhook over loopback","message":"The Hey Orvane native core is reachable from the web view."})";
    // Payload text that would do harm if it were pasted into a script: it closes a string and a
    // script element, holds the line separator U+2028, and ends in a backslash escape that must
    // arrive as six characters and not as the letter A.
    const std::string tricky = "\"); throw 1; //</script>\u2028 \\u0041";
    // The server has to answer while its step runs, after this function has returned. The step's
    // otherwise empty `before` function captures the pointer, which keeps the server alive with
    // the step list.
    auto speech = std::make_shared<orvane::testkit::TestServer>();
    std::string audio(700, '\0');
    // Since 7 is odd, the first 256 bytes take every byte value once, zero and those above 127
    // included, so a text conversion on the way would show.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>((i * 7) % 256);
    speech->respond("POST", "/tts/bytes", orvane::testkit::Response::bytes(200, "audio/wav; codec=\"pcm\"", audio));
    // Emits from another thread, as background work does, and waits for it. The main thread sits
    // in join meanwhile, so emit must return without needing the main thread. probe.other goes
    // last: its listener resolves the promise that tells the page that the earlier event has been
    // delivered.
    auto emit_from_worker = [&core, tricky] {
        std::thread([&core, tricky] {
            core.app->emit("probe.event", orvane::json::Json{{"text", tricky}, {"n", 5}});
            core.app->emit("probe.other", orvane::json::Json{{"n", 6}});
        }).join();
    };
    // The listeners are set in one step and the events are sent just before the next, which waits
    // for them. The records must read "first" and then "second", in order of registration, with
    // nothing from the listener that was removed. In the served files, %2D names the artwork,
    // whereas %252D decodes once to a literal %2D, a name that is not stored, and gets the page
    // shell.
    return {
        {"bootstrap_status round trip", "return JSON.stringify(await window.__orvane.invoke('bootstrap_status', {}));",
         bootstrap},
        {"a synthesised reply's audio arrives as its bytes", synthesis_call(*speech),
         "audio/wav; codec=\"pcm\" [object Uint8Array] 700 true", [speech] {}},
        {"the capture buffer arrives as 16-bit samples",
         "const r = await window.__orvane.invoke('get_captured_audio', {});"
         " return [r.sampleRate, r.channels, r.samples instanceof Int16Array, r.samples.length].join(' ');",
         "16000 1 true 0"},
        {"unknown command rejects with a string", rejection("'Bootstrap_status'", "{}"),
         "string:command Bootstrap_status not found"},
        {"application version", rejection("'plugin:app|version'", "{}"), "resolved:\"" ORVANE_APP_VERSION "\""},
        {"updater answers unavailable", rejection("'plugin:updater|check'", "{timeout: 8000}"),
         "string:updates are not available in this build"},
        {"plugin command outside the grant", rejection("'plugin:global-shortcut|register'", "{}"),
         "string:command plugin:global-shortcut|register is not allowed for the window main"},
        {"opener refuses a file address", rejection("'plugin:opener|open_url'", "{url: 'file:///etc/passwd'}"),
         "string:not allowed to open url file:///etc/passwd"},
        {"opener needs its url", rejection("'plugin:opener|open_url'", "{}"),
         "string:command plugin:opener|open_url missing required key url"},
        {"listen before the events",
         "window.__probe = [];"
         "window.__probeDone = new Promise((resolve) => {"
         "  window.__orvane.listen('probe.event', (p) => window.__probe.push(['first', p]));"
         "  const gone = window.__orvane.listen('probe.event', () => window.__probe.push(['removed']));"
         "  gone();"
         "  window.__orvane.listen('probe.event', (p) => window.__probe.push(['second', p.n]));"
         "  window.__orvane.listen('probe.other', () => resolve());"
         "});"
         "return 'listening';",
         "listening"},
        {"events reach every listener with their payload as data",
         "await window.__probeDone; return JSON.stringify(window.__probe);",
         orvane::json::dump(
             orvane::json::Json::array({orvane::json::Json::array({"first", {{"text", tricky}, {"n", 5}}}),
                                        orvane::json::Json::array({"second", 5})})),
         emit_from_worker},
        {"the scheme serves encoded names, routes and modules by their type", served_files,
         R"({"encoded":"artwork","encodedTwice":"page shell","route":"page shell","unknownStylesheet":"page shell",)"
         R"("shell":"text/html","artwork":"image/webp","module":"text/javascript"})"},
        {"a frame of another origin is refused", foreign_frame_call,
         R"({"error":"the command bridge answers only the application's own page"})"},
    };
}

std::vector<Step> click_rule_steps(std::shared_ptr<std::vector<std::string>> opened) {
    // Each click lands on a span inside the link; `page` adds the page's own handlers.
    auto click = [](const std::string& href, const std::string& target, const std::string& init,
                    const std::string& page = "") {
        // The event starts at the span and bubbles, so the rule has to find the link above its
        // target. Dispatching runs all handlers before it returns, so defaultPrevented can be read
        // on the spot: "true" means that a handler took the click. The address and the target are
        // pasted between single quotes and must contain none.
        return "const a = document.createElement('a'); a.href = '" + href + "'; a.target = '" + target +
               "'; a.innerHTML = '<span>link</span>'; document.body.appendChild(a); " + page +
               "const ev = new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true }, " + init +
               ")); a.querySelector('span').dispatchEvent(ev); a.remove(); return String(ev.defaultPrevented);";
    };
    // Here the page itself cancels the click, so "true" does not show who did it. That the rule
    // kept out is proved by the last step, whose list of opened addresses lacks this one.
    const std::string page_cancels = "a.addEventListener('click', (e) => e.preventDefault());";
    // Moves the span into a second link that has no address, inside the first. The nearest link
    // then leads nowhere, and the rule must not climb on to the outer one.
    const std::string inner_link_without_address =
        "const inner = document.createElement('a'); inner.append(a.firstChild); a.append(inner);";
    // These steps share the list of opened addresses, so the last one checks them all together. It
    // first makes a round trip to the core, after the clicks have sent their messages, and then
    // reads the list natively.
    return {
        {"click rule takes a _blank https link", click("https://example.com/blank", "_blank", "{button: 0}"), "true"},
        {"click rule takes a Shift-clicked mailto link",
         click("mailto:a@example.com", "", "{button: 0, shiftKey: true}"), "true"},
        {"click rule takes a Ctrl-clicked tel link", click("tel:+100", "", "{button: 0, ctrlKey: true}"), "true"},
        {"click rule leaves a Meta-clicked link",
         click("https://example.com/meta", "_blank", "{button: 0, metaKey: true}"), "false"},
        {"click rule leaves an Alt-clicked link",
         click("https://example.com/alt", "_blank", "{button: 0, altKey: true}"), "false"},
        {"click rule leaves the middle button", click("https://example.com/middle", "_blank", "{button: 1}"), "false"},
        {"click rule leaves a plain same-window link", click("https://example.com/same", "", "{button: 0}"), "false"},
        {"click rule leaves a _blank file link", click("file:///tmp/x", "_blank", "{button: 0}"), "false"},
        {"click rule leaves a click the page cancelled",
         click("https://example.com/cancelled", "_blank", "{button: 0}", page_cancels), "true"},
        {"click rule looks at the nearest link only",
         click("https://example.com/outer", "_blank", "{button: 0}", inner_link_without_address), "false"},
        {"the opener got the taken-over addresses only",
         "await window.__orvane.invoke('bootstrap_status', {}); return '';",
         "https://example.com/blank mailto:a@example.com tel:+100", nullptr,
         [opened] {
             // Joins the addresses in order of arrival. The exact comparison therefore catches a
             // missing address, an extra one, a duplicate and a changed order.
             std::string joined;
             for (const auto& url : *opened) joined += (joined.empty() ? "" : " ") + url;
             return joined;
         }},
    };
}

// The process that owns the Secret Service's name on the session bus.
pid_t secret_service_pid() {
    // No session bus gives 0, the same answer as a name without an owner; the callers treat 0 as
    // nothing to stop.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 0;
    // Asks the bus itself, not the keyring, so this also answers while the keyring is stopped. The
    // wait is bounded at 10000 ms, and a failure shows as a null answer.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        nullptr);
    g_object_unref(bus);
    if (!answer) return 0;
    guint32 pid = 0;
    g_variant_get(answer, "(u)", &pid);
    g_variant_unref(answer);
    return static_cast<pid_t>(pid);
}

// While the keyring daemon is stopped, a settings load waits on it. Meanwhile
// the page's frames and timers go on and the commands of other lanes and of
// the main thread answer. Nothing is timed: each check waits for its events.
std::vector<Step> hung_keyring_steps(std::shared_ptr<pid_t> stopped) {
    auto stop = [stopped] {
        *stopped = secret_service_pid();
        // The test for a positive number matters: kill with 0 would signal the probe's own process
        // group and stop the probe itself.
        if (*stopped > 0) kill(*stopped, SIGSTOP);
    };
    // Continuing a process that already runs changes nothing, so this and the clean-up in main may
    // both send the signal.
    auto resume = [stopped] {
        if (*stopped > 0) kill(*stopped, SIGCONT);
    };
    // The keychain gives up on a stopped keyring after its call bound, so each
    // kind of event is checked at its first coming, while the load still waits,
    // however slow the machine is over the rest.
    const char* while_waiting = R"js(
      let settled = false;
      window.__hungLoad = window.__orvane.invoke('load_provider_settings', {})
        .then(() => 'answered', (e) => 'failed: ' + e)
        .finally(() => { settled = true; });
      const firstCame = {};
      const came = (kind) => { if (!(kind in firstCame)) firstCame[kind] = !settled; };
      const stamps = [];
      const frames = new Promise((resolve) => {
        const tick = (now) => { came('frame'); stamps.push(now); if (stamps.length >= 10) resolve(); else requestAnimationFrame(tick); };
        requestAnimationFrame(tick);
      });
      let timers = 0;
      const ticks = new Promise((resolve) => {
        const t = setInterval(() => { came('timer'); timers += 1; if (timers >= 5) { clearInterval(t); resolve(); } }, 0);
      });
      const answered = async (kind, command) => { const answer = await window.__orvane.invoke(command, {}); came(kind); return answer; };
      const levels = Promise.all([0, 1, 2, 3, 4].map(() => answered('level', 'get_recent_audio_level').then((l) => typeof l.rms)));
      const status = answered('callback status', 'get_callback_server_status');
      const boot = answered('main-thread command', 'bootstrap_status').then((b) => b.app);
      const [, , levelTypes, statusValue, app] = await Promise.all([frames, ticks, levels, status, boot]);
      window.__frameGaps = stamps.slice(1).map((t, i) => t - stamps[i]);
      const order = ['frame', 'timer', 'level', 'callback status', 'main-thread command'];
      return JSON.stringify({ frames: stamps.length, timers, levels: levelTypes, status: statusValue, boot: app,
                              firstWhileLoadWaited: order.map((kind) => kind + ':' + firstCame[kind]) });
    )js";
    // The order carries the test: stop the keyring, start the load and the other work, print the
    // frame gaps, then resume and await the load. The load's promise and the gaps stay on window
    // for the later steps. Each "true" records that the first event of its kind came before the
    // load had settled. The last step accepts an answer or a failure, since the load may have
    // reached its own time limit by then.
    return {
        {"the keyring is stopped", "return 'stopped';", "stopped", stop},
        {"frames, timers and other commands go on while a settings load waits", while_waiting,
         R"({"frames":10,"timers":5,"levels":["number","number","number","number","number"],"status":null,)"
         R"("boot":"Hey Orvane","firstWhileLoadWaited":["frame:true","timer:true","level:true","callback status:true",)"
         R"("main-thread command:true"]})"},
        {"longest frame gap while the load waited (ms):",
         "return String(Math.round(Math.max(...window.__frameGaps)));", ""},
        {"the load settles once the keyring goes on",
         "const end = await window.__hungLoad; return end === 'answered' || end.startsWith('failed: ') ? 'settled' : end;",
         "settled", resume},
    };
}

// Sorts its own copy and takes the nearest rank. With five values, 0.5 gives 0.5 * 4 + 0.5 = 2.5,
// cut to index 2, the middle one; 0.99 gives 4.46, index 4, the largest. The list must not be
// empty, because size() - 1 would wrap around.
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// CPU time (user and system, in clock ticks) of this process and every process below it: the web view's own.
long long tree_cpu_ticks() {
    // One pass over /proc records who is whose child, and a second pass then walks down from this
    // process. The walk needs the whole map first, because /proc lists processes without regard to
    // parentage.
    std::map<int, std::vector<int>> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            // Names that are not numbers, such as "self", turn into 0 and are skipped.
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The program name stands in parentheses and may itself contain spaces or a closing
            // parenthesis, so fields are counted from the last one. A process that has ended
            // meanwhile gives an empty text and is passed over.
            const auto paren = text.rfind(')');
            if (paren == std::string::npos) continue;
            std::istringstream fields(text.substr(paren + 2));
            std::string state;
            int parent = 0;
            fields >> state >> parent;
            children[parent].push_back(pid);
        }
        closedir(proc);
    }
    long long ticks = 0;
    std::vector<int> todo{getpid()};
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        // Asking for a process without children adds an empty entry to the map, which does no harm
        // because the map is dropped at the end.
        for (int child : children[pid]) todo.push_back(child);
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto paren = text.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(text.substr(paren + 2));
        std::string field;
        // Skips eleven fields, from the state (field 3) to the children's major faults (field 13),
        // so the next two read are user and system time, fields 14 and 15.
        for (int i = 0; i < 11 && fields >> field; ++i) {
        }
        long long user = 0, system = 0;
        fields >> user >> system;
        // Counts the processes alive at this moment. Readings are used as differences, so the CPU
        // spent before a phase cancels out for each process present at both ends.
        ticks += user + system;
    }
    return ticks;
}

// One command's calls in the bench: their arrivals at the bridge and the CPU they took.
struct BenchPhase {
    std::string command;
    // A half-open range of positions in the shared list of arrivals: first is the list's length
    // when the phase begins, last its length when it ends.
    std::size_t first = 0, last = 0;
    long long cpu_before = 0, cpu_after = 0;

    // Must be called before the phase's first call is sent; otherwise that call would be missing
    // from the range and its CPU from the count.
    static BenchPhase begin(std::string command, const std::vector<std::chrono::steady_clock::time_point>& arrivals) {
        return {std::move(command), arrivals.size(), arrivals.size(), tree_cpu_ticks(), 0};
    }
    void end(const std::vector<std::chrono::steady_clock::time_point>& arrivals) {
        last = arrivals.size();
        cpu_after = tree_cpu_ticks();
    }
    void print(const std::vector<std::chrono::steady_clock::time_point>& arrivals) const {
        // Between two arrivals lies one whole round trip: the answer back to
        // the page and the page's next call.
        std::vector<double> trips;
        // Starts at the second arrival, so the gap to the previous phase's last call is left out.
        // N calls give N - 1 trips.
        for (std::size_t i = first + 1; i < last; ++i)
            trips.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
        const std::size_t calls = last - first;
        // Drops the first tenth as warm-up, in order of time and before any sorting: 2000 calls
        // give 1999 trips, of which 199 go and 1800 stay.
        const std::size_t warm = trips.size() / 10;
        trips.erase(trips.begin(), trips.begin() + static_cast<long>(warm));
        // Guards the percentile and the division below; a phase in which no usable trips arrived
        // prints nothing.
        if (trips.empty() || calls == 0) return;
        // Turns clock ticks into microseconds for each call. At 100 ticks a second, 150 ticks over
        // 2000 calls are 1.5 s / 2000 = 750 us. Unlike the trips, this includes the warm-up calls.
        const double cpu_us = static_cast<double>(cpu_after - cpu_before) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                              static_cast<double>(calls);
        std::printf("bridge round trip of %s: median %.1f us, p99 %.1f us (%zu calls); CPU %.1f us a call "
                    "(the app and its web processes)\n",
                    command.c_str(), percentile(trips, 0.5), percentile(trips, 0.99), trips.size(), cpu_us);
    }
};

}  // namespace

// Picks a list of steps by mode once the page has loaded and hands it to a StepRunner; the run's
// status comes back through `done`, which some modes wrap to clean up or print. The locals outlive
// the hook, which captures them by reference, because run_application is called from this same
// frame.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "bridge";
    // Text that is not a number counts as 0 and is raised to 100, so the trips that remain after
    // the warm-up are enough for a percentile.
    const int calls = argc > 2 ? std::max(100, std::atoi(argv[2])) : 2000;
    std::unique_ptr<StepRunner> runner;
    auto arrivals = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();

    orvane::shell::StartupHooks hooks;
    hooks.on_page_loaded = [&](MainWindow& window, orvane::app::Core& core, std::function<void(int)> quit) {
        std::vector<Step> steps;
        std::function<void(int)> done = quit;
        if (mode == "bridge") {
            auto opened = std::make_shared<std::vector<std::string>>();
            // Put in place before any step runs, so the links that the click rule takes over are
            // recorded and do not open in the desktop's programs.
            core.app->plugins().opener = std::make_unique<RecordingOpener>(opened);
            steps = bridge_steps(core);
            for (auto& step : click_rule_steps(opened)) steps.push_back(std::move(step));
        } else if (mode == "hung-keyring") {
            auto stopped = std::make_shared<pid_t>(0);
            steps = hung_keyring_steps(stopped);
            // A failed check must not leave the daemon stopped for the session's end.
            done = [stopped, quit](int status) {
                if (*stopped > 0) kill(*stopped, SIGCONT);
                quit(status);
            };
        } else if (mode == "storage-write") {
            // Writing and reading are separate modes because the value has to survive the end of
            // the process. The read mode prints whatever it finds, which is "null" when nothing
            // was kept.
            steps = {{"stored", "localStorage.setItem('orvane.probe', 'kept'); return 'stored';", "stored"}};
        } else if (mode == "storage-read") {
            steps = {{"value", "return String(localStorage.getItem('orvane.probe'));", ""}};
        } else if (mode == "bench") {
            // The bare round trip (bootstrap_status answers from the main
            // thread) and the level poll's command, each for `calls` calls.
            arrivals->reserve(2 * calls + 2);
            // Notes the time of each message as it reaches the bridge. Room for both phases is
            // reserved beforehand, so that growing the list does not fall into a measured trip.
            window.bridge().set_message_observer([arrivals] { arrivals->push_back(std::chrono::steady_clock::now()); });
            auto phases = std::make_shared<std::vector<BenchPhase>>();
            for (const char* command : {"bootstrap_status", "get_recent_audio_level"}) {
                steps.push_back({command,
                                 std::string("for (let i = 0; i < ") + std::to_string(calls) +
                                     "; ++i) await window.__orvane.invoke('" + command + "', {}); return 'done';",
                                 "done", [phases, arrivals, command] {
                                     // A phase has no hook of its own for its end: the next step's
                                     // `before` closes it, just ahead of opening the new one, and
                                     // `done` closes the last.
                                     if (!phases->empty()) phases->back().end(*arrivals);
                                     phases->push_back(BenchPhase::begin(command, *arrivals));
                                 }});
            }
            done = [arrivals, phases, quit](int status) {
                // The last phase must be ended before printing, or its range would still be empty
                // and nothing would be printed for it.
                if (!phases->empty()) phases->back().end(*arrivals);
                for (const BenchPhase& phase : *phases) phase.print(*arrivals);
                quit(status);
            };
        } else if (mode == "bench-paced") {
            // At the level poll's pace a call finds both processes asleep: what
            // one costs then, beside what the page costs over the same time idle.
            const int pace_ms = argc > 3 ? std::max(1, std::atoi(argv[3])) : 80;
            // Reads the count again, because this mode has its own default and a lower floor: at
            // 80 ms each, 150 calls already take 12 seconds in every phase.
            const int paced_calls = argc > 2 ? std::max(20, std::atoi(argv[2])) : 150;
            auto phases = std::make_shared<std::vector<std::pair<std::string, long long>>>();
            auto started = std::make_shared<long long>(0);
            const std::string pause = "await new Promise((resume) => setTimeout(resume, " + std::to_string(pace_ms) + "));";
            // The page's own start settles first, unmeasured.
            steps.push_back({"settle", "await new Promise((resume) => setTimeout(resume, 3000)); return 'done';", "done"});
            // The idle phase runs the same loop with the same pauses but without a call. What it
            // costs is the page and its timers, which the other two phases carry as well.
            for (const char* command : {"idle", "bootstrap_status", "get_recent_audio_level"}) {
                const std::string call = std::string(command) == "idle"
                                             ? std::string()
                                             : std::string("await window.__orvane.invoke('") + command + "', {});";
                steps.push_back({command,
                                 "for (let i = 0; i < " + std::to_string(paced_calls) + "; ++i) { " + call + pause +
                                     " } return 'done';",
                                 "done", [phases, started, command] {
                                     // One reading both closes the previous phase and opens this
                                     // one, so no CPU time falls between them. The settling step
                                     // has no such function and stays out of the list.
                                     const long long now = tree_cpu_ticks();
                                     if (!phases->empty()) phases->back().second = now - *started;
                                     phases->emplace_back(command, 0);
                                     *started = now;
                                 }});
            }
            done = [phases, started, quit, paced_calls, pace_ms](int status) {
                if (!phases->empty()) phases->back().second = tree_cpu_ticks() - *started;
                // For the idle phase the divisor is the number of pauses, which makes its figure
                // comparable with a call's. At 100 ticks a second, 60 ticks over 150 calls are
                // 4000 us each.
                const auto per_call = [paced_calls](long long ticks) {
                    return static_cast<double>(ticks) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)) / paced_calls;
                };
                for (const auto& [command, ticks] : *phases) {
                    if (command == "idle")
                        std::printf("paced round trip's yardstick, the page idle: CPU %.1f us in each %d ms\n",
                                    per_call(ticks), pace_ms);
                    else
                        std::printf("paced round trip of %s, one every %d ms: CPU %.1f us a call (the app and its "
                                    "web processes, %d calls)\n",
                                    command.c_str(), pace_ms, per_call(ticks), paced_calls);
                }
                quit(status);
            };
        } else if (mode == "bench-audio") {
            // A stand-in speech service answers with the file; the page turns the
            // answer into bytes as the speaker does. Each call is timed in the page.
            std::ifstream file(argc > 2 ? argv[2] : "", std::ios::binary);
            // Read as raw bytes. A file that cannot be opened gives an empty text, and the page
            // then expects answers of length 0.
            std::string audio((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const int audio_calls = argc > 3 ? std::max(5, std::atoi(argv[3])) : 20;
            auto speech = std::make_shared<orvane::testkit::TestServer>();
            speech->respond("POST", "/tts/bytes", orvane::testkit::Response::bytes(200, "audio/wav", audio));
            const std::string request =
                "{request: {apiKey: 'k', voiceId: 'v', text: 'hello', modelId: 'sonic-3', "
                "outputFormat: 'wav', url: '" +
                speech->base_url() + "/tts/bytes'}}";
            // Two calls more than asked for are made and the first two times cut off as warm-up:
            // 20 asked means 22 made and 20 printed. The clock stops after the bytes are an array
            // in the page, so that conversion is part of the time. A wrong length ends the loop
            // and is printed in place of the times. The empty `before` keeps the server alive, as
            // in bridge_steps.
            steps = {{"audio answers",
                      "const took = []; for (let i = 0; i < " + std::to_string(audio_calls + 2) +
                          "; ++i) {"
                          "  const start = performance.now();"
                          "  const r = await window.__orvane.invoke('synthesize_cartesia_tts', " +
                          request +
                          ");"
                          "  const bytes = r.bytes instanceof Uint8Array ? r.bytes : Uint8Array.from(r.bytes);"
                          "  if (bytes.length !== " +
                          std::to_string(audio.size()) +
                          ") return 'wrong length ' + bytes.length;"
                          "  took.push(performance.now() - start); }"
                          "return took.slice(2).join(' ');",
                      "", [speech] {}}};
            done = [quit](int status) { quit(status); };
        } else {
            std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
            // Leaves before a runner is made, so no script is started for a mode that is not
            // known.
            return quit(2);
        }
        runner = std::make_unique<StepRunner>(window.view(), std::move(steps), done);
        // Returns once the first script is under way; the rest follows from the main loop, which
        // is why the runner is kept in main and not in this function.
        runner->start();
    };
    return orvane::shell::run_application(hooks);
}
