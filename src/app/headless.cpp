#include "app/headless.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <glib.h>

#include "app/core.hpp"

namespace orvane::app {

namespace {

void write_line(std::FILE* out, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

// A result is written as it is, never copied into a line first: a poll of
// large stored replies answers tens of megabytes.
void write_answer(std::FILE* out, const json::Value& id, const CommandResult& result) {
    const std::string head = "{\"id\":" + json::dump(id) + (result.ok() ? ",\"ok\":" : ",\"error\":");
    const std::string error = result.ok() ? std::string() : json::quote(result.error());
    const std::string& value = result.ok() ? result.value().text : error;
    std::fwrite(head.data(), 1, head.size(), out);
    std::fwrite(value.data(), 1, value.size(), out);
    std::fputs("}\n", out);
    std::fflush(out);
}

// Events are written on the main thread, in the order they were emitted.
class LineEventSink : public EventSink {
public:
    explicit LineEventSink(std::FILE* out) : out_(out) {}
    void attach(MainThread& main) { main_ = &main; }
    void emit(std::string_view name, std::string payload_json) override {
        if (!main_) return;
        main_->post([out = out_, line = "{\"event\":" + json::quote(name) + ",\"payload\":" + payload_json + "}"] {
            write_line(out, line);
        });
    }

private:
    std::FILE* out_;
    MainThread* main_ = nullptr;
};

}  // namespace

std::string parse_call_line(const std::string& line, json::Value& id, std::string& command, json::Value& args) {
    auto refusal = [](const std::string& why) { return "{\"id\":null,\"error\":" + json::quote(why) + "}"; };
    auto parsing = json::parse_within_depth(line);
    if (parsing.index() == 1) {
        return refusal(std::get<json::Unparsed>(parsing) == json::Unparsed::too_deep
                           ? "the line nests deeper than " + std::to_string(json::max_nesting_depth) + " levels"
                           : "the line is not valid JSON");
    }
    json::Value& parsed = std::get<json::Value>(parsing);
    if (!parsed.is_object()) return refusal("the line is not a JSON object");
    auto name = parsed.find("command");
    if (name == parsed.end() || !name->is_string()) return refusal("the object has no \"command\" string");
    auto it = parsed.find("id");
    id = it == parsed.end() ? json::Value(nullptr) : *it;
    command = name->get<std::string>();
    auto a = parsed.find("args");
    args = a == parsed.end() ? json::Value::object() : *a;
    return {};
}

namespace {

// The commands started and not yet answered, by the order they came in.
class OutstandingCalls {
public:
    struct Call {
        json::Value id;
        std::string command;
    };
    unsigned long add(json::Value id, std::string command) {
        calls_.emplace(++last_, Call{std::move(id), std::move(command)});
        return last_;
    }
    // The call, once: nothing when it was already answered or given up on.
    std::optional<Call> take(unsigned long number) {
        auto it = calls_.find(number);
        if (it == calls_.end()) return std::nullopt;
        Call call = std::move(it->second);
        calls_.erase(it);
        return call;
    }
    std::vector<Call> take_all() {
        std::vector<Call> all;
        for (auto& [number, call] : calls_) all.push_back(std::move(call));
        calls_.clear();
        return all;
    }
    bool empty() const { return calls_.empty(); }

private:
    std::map<unsigned long, Call> calls_;
    unsigned long last_ = 0;
};

gboolean call_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

}  // namespace

int run_headless(std::istream& input, std::FILE* output, const HeadlessOptions& options) {
    LineEventSink events(output);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int exit_code = 0;
    CoreOptions core_options;
    core_options.quit = [&](int code) {
        exit_code = code;
        g_main_loop_quit(loop);
    };
    core_options.shortcuts_enabled = std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0';
    auto core = build_core(events, core_options);
    // The reader and the events post through a queue of their own: when the
    // process plugin ends the loop, the core goes while the reader may still
    // be blocked on open input.
    GlibMainThread main_queue;
    events.attach(main_queue);

    OutstandingCalls outstanding;
    bool input_ended = false;
    auto finish_when_answered = [&] {
        if (input_ended && outstanding.empty()) g_main_loop_quit(loop);
    };
    // What the grace has not seen answered is answered as unfinished.
    guint grace_timer = 0;
    std::function<void()> give_up = [&] {
        grace_timer = 0;
        for (const auto& call : outstanding.take_all())
            write_answer(output, call.id, fail("command " + call.command + " was still running when the input ended"));
        g_main_loop_quit(loop);
    };

    std::thread reader([&] {
        std::string line;
        while (std::getline(input, line)) {
            main_queue.post([&, line] {
                json::Value id, args;
                std::string command;
                const std::string refusal = parse_call_line(line, id, command, args);
                if (!refusal.empty()) {
                    write_line(output, refusal);
                    return;
                }
                const unsigned long number = outstanding.add(id, command);
                auto answer = [&, number](CommandResult result) {
                    auto call = outstanding.take(number);
                    if (!call) return;
                    write_answer(output, call->id, result);
                    finish_when_answered();
                };
                if (PluginCommands::is_plugin_command(command))
                    core->plugin_commands->dispatch({std::move(command), std::move(args)}, std::move(answer));
                else core->dispatcher->dispatch(std::move(command), std::move(args), std::move(answer));
            });
        }
        main_queue.post([&] {
            input_ended = true;
            finish_when_answered();
            if (!outstanding.empty())
                grace_timer = g_timeout_add(static_cast<guint>(options.end_grace.count()), call_once, &give_up);
        });
    });

    g_main_loop_run(loop);
    if (grace_timer != 0) g_source_remove(grace_timer);
    // However the loop ended, work still going (a sign-in waiting for the
    // browser) is stopped and its children ended before the process goes.
    const bool settled = core->dispatcher->shut_down();
    core.reset();
    if (!input_ended || !settled) {
        // Ended by the process plugin while input is still open, the reader
        // may be blocked on it for ever; a command let go of on its lane may
        // still be using the core's states, which the exit would destroy.
        std::fflush(output);
        std::_Exit(exit_code);
    }
    reader.join();
    g_main_loop_unref(loop);
    return exit_code;
}

}  // namespace orvane::app
