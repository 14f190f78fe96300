/*
 * Holds the command table, checks registrations against it and routes calls to their bodies.
 * dispatch looks the name up and takes one of three paths: a synchronous body runs inline, or on a
 * named serial lane, and an asynchronous one runs as a coroutine on the app's io context. The last
 * two work elsewhere and post the reply to the main thread, where the posted step checks the
 * shared DispatcherLife flag before it touches the dispatcher. shut_down clears that flag first,
 * then closes the lanes and waits for them.
 */
#include "lib/command.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/log.hpp"

namespace orvane {

namespace {
constexpr auto S = CommandMode::sync;
constexpr auto A = CommandMode::async;
}  // namespace

const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
        {"set_secret", S},
        {"get_secret", S},
        {"clear_secret", S},
        {"save_provider_settings", S},
        {"load_provider_settings", S},
        {"push_to_talk", S},
        {"start_listening", S},
        {"stop_listening", S},
        {"clear_captured_audio", S},
        {"get_captured_audio", S},
        {"get_recent_audio_level", S},
        {"list_input_devices", S},
        {"list_output_devices", S},
        {"get_system_input_volume", S},
        {"set_system_input_volume", S},
        {"register_push_to_talk_shortcut", S},
        {"pause_other_media", S},
        {"open_system_media_control_settings", S},
        {"reset_system_media_control_permission", S},
        {"request_system_media_control_permission", S},
        {"get_system_media_control_permission_status", S},
        {"bootstrap_status", S},
        {"stop_callback_server", S},
        {"get_callback_replies", S},
        {"clear_callback_replies", S},
        {"get_callback_server_status", S},
        {"get_desktop_session_token", S},
        {"set_desktop_session_token", S},
        {"clear_desktop_session_token", S},
        {"get_hermes_model_auth_status", A},
        {"run_hermes_model_auth_action", A},
        {"start_callback_server", A},
        {"test_hermes_health", A},
        {"send_hermes_test_turn", A},
        {"detect_hermes_agent_setup", A},
        {"auto_configure_hermes_agent", A},
        {"run_captured_turn", A},
        {"run_captured_turn_elevenlabs", A},
        {"start_github_desktop_login", A},
        {"start_google_desktop_login", A},
        {"transcribe_captured_audio", A},
        {"test_deepgram_stream", A},
        {"transcribe_captured_audio_openai", A},
        {"transcribe_live_audio_openai", A},
        {"transcribe_captured_audio_elevenlabs", A},
        {"transcribe_live_audio_elevenlabs", A},
        {"test_cartesia_tts", A},
        {"synthesize_cartesia_tts", A},
        {"test_elevenlabs_tts", A},
        {"synthesize_elevenlabs_tts", A},
        {"list_elevenlabs_voices", A},
        {"get_elevenlabs_voice", A},
    };
    return table;
}

Failure missing_key_error(const CallArgs& call, std::string_view key) {
    return fail("command " + call.command + " missing required key " + std::string(key));
}

Failure invalid_arg_error(const CallArgs& call, std::string_view key, const std::string& reader_message) {
    return fail("invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + reader_message);
}

namespace {

// Name and mode must both match, so a known command registered in the wrong mode is refused just
// like an unknown name.
bool in_table(std::string_view name, CommandMode mode) {
    const auto& table = command_table();
    return std::any_of(table.begin(), table.end(),
                       [&](const CommandEntry& entry) { return entry.name == name && entry.mode == mode; });
}

}  // namespace

void CommandRegistry::add_sync(std::string_view name, SyncBody body) {
    if (!in_table(name, CommandMode::sync)) throw std::logic_error("not a synchronous command: " + std::string(name));
    // A second registration of the same name replaces the first body. The unused function of the
    // slot stays empty, so the mode has to be checked before either one is called.
    slots_.insert_or_assign(std::string(name), Slot{CommandMode::sync, std::move(body), {}});
}

void CommandRegistry::add_async(std::string_view name, AsyncBody body) {
    if (!in_table(name, CommandMode::async))
        throw std::logic_error("not an asynchronous command: " + std::string(name));
    slots_.insert_or_assign(std::string(name), Slot{CommandMode::async, {}, std::move(body)});
}

bool CommandRegistry::has_body(std::string_view name) const { return slots_.find(name) != slots_.end(); }

Dispatcher::Dispatcher(CommandRegistry registry, AppHandle& app, CommandLanes lanes)
    : registry_(std::move(registry)), app_(app), lane_of_(std::move(lanes)) {}

Dispatcher::~Dispatcher() { shut_down(); }

bool Dispatcher::shut_down(std::chrono::milliseconds patience) {
    // A repeated call, such as the destructor's after an explicit shut-down, returns the first
    // outcome and ignores its own patience.
    if (settled_) return *settled_;
    // Ends the life before the lanes close, so a body that returns during the wait no longer posts
    // an answer. Taking the life lock here also waits out a lane run that is just posting.
    life_->end();
    // One patience for all lanes together.
    for (auto& [name, lane] : lanes_) lane->close();
    const auto until = std::chrono::steady_clock::now() + patience;
    bool settled = true;
    for (auto& [name, lane] : lanes_) {
        // Each lane gets what the earlier ones left over: with a patience of 5000 ms and a first
        // lane that took 2000 ms, the second gets about 3000 ms. Past the deadline the difference
        // is negative, and the clamp below turns it into 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The call stands left of && so that it still runs for the remaining lanes after one has
        // reported false.
        settled = lane->end(std::max(left, std::chrono::milliseconds(0))) && settled;
    }
    settled_ = settled;
    return settled;
}

SerialLane& Dispatcher::lane(const std::string& name) {
    auto it = lanes_.find(name);
    // A lane is created on its first command and then reused; commands share a queue because they
    // ask for the same name.
    if (it == lanes_.end()) it = lanes_.emplace(name, std::make_unique<SerialLane>(name)).first;
    return *it->second;
}

AnswerOnce::~AnswerOnce() {
    if (answered_) return;
    // The life lock stays held while finish_ runs, so finish_ must not take it on this thread:
    // std::mutex is not recursive. Posting the answer is fine because the posted step locks later.
    std::lock_guard lock(life_->mutex);
    if (life_->alive) finish_(fail("command " + command_ + " failed: its task ended without an answer"));
}

void AnswerOnce::give(CommandResult result) {
    // Set before finish_ is called, so that if it throws, the destructor does not try to answer a
    // second time with a reply already moved away.
    answered_ = true;
    if (log::hop_trace_enabled()) log::hop("command " + command_ + " returned");
    finish_(std::move(result));
}

namespace {

// Turns whatever the body throws into a failed result that names the command, so no exception from
// a body reaches the lane or the caller of dispatch.
CommandResult run_guarded(const SyncBody& body, const CallArgs& call, AppHandle& app) {
    try {
        return body(call, app);
    } catch (const std::exception& e) {
        return fail(std::string("command ") + call.command + " failed: " + e.what());
    } catch (...) {
        return fail(std::string("command ") + call.command + " failed");
    }
}

bool still_alive(const std::shared_ptr<DispatcherLife>& life) {
    std::lock_guard lock(life->mutex);
    return life->alive;
}

// A reply may hold objects of the main thread (the page's pending promise),
// so one that can no longer go there is kept, unrun and undestroyed, rather
// than destroyed on a lane.
void keep_unanswered(Reply reply) {
    static std::mutex mutex;
    // Allocated and never deleted, because a static vector would destroy the kept replies at
    // process exit.
    static auto* kept = new std::vector<Reply>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(reply));
}

}  // namespace

void Dispatcher::run_on_lane(SerialLane& lane, SyncBody body, CallArgs call, Reply reply) {
    // Raised here and lowered in the posted step, both on the main thread, which is why a plain
    // int is enough.
    ++in_flight_;
    // A body let go of at the shut-down may return after the dispatcher is
    // gone: the run touches the dispatcher only on the main thread, once it
    // knows the dispatcher is still there.
    lane.post([this, &app = app_, body = std::move(body), call = std::move(call), reply = std::move(reply),
               life = life_]() mutable {
        // The body runs without the life lock; otherwise shut_down would block in life_->end()
        // until the body returned, whatever its patience.
        CommandResult result = run_guarded(body, call, app);
        // Under the life lock: while the dispatcher lives, so does the main thread's queue.
        std::lock_guard lock(life->mutex);
        if (!life->alive) return keep_unanswered(std::move(reply));
        app.post_to_main([this, life, reply = std::move(reply), result = std::move(result)]() mutable {
            // The dispatcher may have ended between the post and this step, so `this` must not be
            // used before the check. The count is then left as it is.
            if (!still_alive(life)) return;
            // Lowered before the reply runs, so a reply that reads in_flight() no longer counts
            // its own command.
            --in_flight_;
            reply(std::move(result));
        });
    });
}

void Dispatcher::dispatch(std::string command, json::Value args, Reply reply) {
    auto it = registry_.slots_.find(command);
    if (it == registry_.slots_.end()) {
        reply(fail("command " + command + " not found"));
        return;
    }
    const auto& slot = it->second;
    if (slot.mode == CommandMode::sync) {
        // The name moves into the call here, so the lane lookup has to read call.command rather
        // than command.
        CallArgs call{std::move(command), std::move(args)};
        auto lane_name = lane_of_.find(call.command);
        if (lane_name != lane_of_.end()) {
            // Once shut down the lanes take nothing: the command is dropped unanswered.
            if (settled_) return;
            return run_on_lane(lane(lane_name->second), slot.sync, std::move(call), std::move(reply));
        }
        reply(run_guarded(slot.sync, call, app_));
        return;
    }

    ++in_flight_;
    // The answer is posted rather than given directly, since the coroutine runs on the io context
    // and the reply belongs to the main thread.
    auto finish = [this, reply = std::move(reply), life = life_](CommandResult result) mutable {
        app_.post_to_main([this, life, reply = std::move(reply), result = std::move(result)]() mutable {
            if (!still_alive(life)) return;
            --in_flight_;
            reply(std::move(result));
        });
    };
    boost::asio::co_spawn(
        app_.io(),
        [body = slot.async, call = CallArgs{std::move(command), std::move(args)}, &app = app_,
         finish = std::move(finish), life = life_]() mutable -> boost::asio::awaitable<void> {
            // Has to come before the body is started: it copies the command name, and call is
            // moved into the body further down. From here on, destroying the coroutine frame also
            // produces an answer.
            AnswerOnce answer(std::move(finish), call.command, std::move(life));
            CommandResult result = fail("command failed");
            try {
                result = co_await body(std::move(call), app);
            } catch (const std::exception& e) {
                // Only std::exception is caught. Anything else leaves the coroutine, and the
                // destructor of answer reports the failure. The text goes out without the command
                // name that run_guarded adds.
                result = fail(e.what());
            }
            answer.give(std::move(result));
        },
        boost::asio::detached);
}

}  // namespace orvane
