#pragma once
// The command table and its dispatcher. Every page command reaches its body
// here: the name is matched exactly, the arguments are decoded under one set
// of rules, and the answer is one JSON value or one error string.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"

namespace orvane {

enum class CommandMode { sync, async };

// One call's name and arguments (the page's JSON value, normally an object).
struct CallArgs {
    std::string command;
    json::Value args;
};

// Reads a required page argument: a missing key (or arguments that are not an
// object) names the key and the command; a value the reader refuses is
// reported with the reader's message.
template <class T, class Reader>
Result<T> required_arg(const CallArgs& call, std::string_view key, Reader&& reader);
// Absent or null is none.
template <class T, class Reader>
Result<std::optional<T>> optional_arg(const CallArgs& call, std::string_view key, Reader&& reader);

Failure missing_key_error(const CallArgs& call, std::string_view key);
Failure invalid_arg_error(const CallArgs& call, std::string_view key, const std::string& reader_message);

using CommandResult = Result<json::RawJson>;
using SyncBody = std::function<CommandResult(const CallArgs&, AppHandle&)>;
using AsyncBody = std::function<boost::asio::awaitable<CommandResult>(CallArgs, AppHandle&)>;
using Reply = std::function<void(CommandResult)>;

struct CommandEntry {
    std::string_view name;
    CommandMode mode;
};

// The 52 commands of the page, in table order.
const std::vector<CommandEntry>& command_table();

// The bodies of the table's commands. The app registers one for every row
// (its tests check that); a name without one is answered as not found.
class CommandRegistry {
public:
    // Registering a name outside the table, or in the wrong mode, is a
    // programming error and throws at start-up.
    void add_sync(std::string_view name, SyncBody body);
    void add_async(std::string_view name, AsyncBody body);
    bool has_body(std::string_view name) const;

private:
    friend class Dispatcher;

public:
    struct Slot {
        CommandMode mode;
        SyncBody sync;
        AsyncBody async;
    };
    std::map<std::string, Slot, std::less<>> slots_;
};

// Whether a dispatcher still takes answers; shared with its tasks, which
// may be destroyed after it.
struct DispatcherLife {
    std::mutex mutex;
    bool alive = true;
    void end() {
        std::lock_guard lock(mutex);
        alive = false;
    }
};

// Answers an asynchronous command exactly once. An exception that escapes
// an operation's own handler (rather than the command's coroutine) makes
// the runtime drop the whole task, and its frames are destroyed unanswered:
// then the command is answered from the destructor ("command <name> failed:
// its task ended without an answer"), unless the dispatcher is gone.
class AnswerOnce {
public:
    AnswerOnce(std::function<void(CommandResult)> finish, std::string command, std::shared_ptr<DispatcherLife> life)
        : finish_(std::move(finish)), command_(std::move(command)), life_(std::move(life)) {}
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;
    ~AnswerOnce();
    void give(CommandResult result);

private:
    std::function<void(CommandResult)> finish_;
    std::string command_;
    std::shared_ptr<DispatcherLife> life_;
    bool answered_ = false;
};

// The serial lane that runs each synchronous command waiting on an outside
// service, by command name; a command not named runs on the main thread.
// Commands that share a lane run one at a time, in the order dispatched.
using CommandLanes = std::map<std::string, std::string, std::less<>>;

class Dispatcher {
public:
    Dispatcher(CommandRegistry registry, AppHandle& app, CommandLanes lanes = {});
    ~Dispatcher();
    // Called on the main thread. `reply` is called exactly once, on the main
    // thread: before this returns for a synchronous command that runs there,
    // later for one that runs on a lane and for asynchronous ones. The
    // commands of one lane answer in the order they were dispatched.
    void dispatch(std::string command, json::Value args, Reply reply);
    // Commands started and not yet answered.
    int in_flight() const { return in_flight_; }
    // From here on nothing is answered; the lanes drop the commands they have
    // not started and get `patience` for those they are running. False when
    // a lane's command was still running: it was let go of, and whatever its
    // body uses (the app handle, its states) must outlive the dispatcher.
    bool shut_down(std::chrono::milliseconds patience = lane_patience);

private:
    SerialLane& lane(const std::string& name);
    void run_on_lane(SerialLane& lane, SyncBody body, CallArgs call, Reply reply);

    CommandRegistry registry_;
    AppHandle& app_;
    CommandLanes lane_of_;
    std::map<std::string, std::unique_ptr<SerialLane>, std::less<>> lanes_;
    int in_flight_ = 0;
    std::optional<bool> settled_;
    std::shared_ptr<DispatcherLife> life_ = std::make_shared<DispatcherLife>();
};

template <class T, class Reader>
Result<T> required_arg(const CallArgs& call, std::string_view key, Reader&& reader) {
    if (!call.args.is_object()) return missing_key_error(call, key);
    auto it = call.args.find(key);
    if (it == call.args.end()) return missing_key_error(call, key);
    auto value = reader(*it);
    if (!value.ok()) return invalid_arg_error(call, key, value.error());
    return std::move(value).value();
}

template <class T, class Reader>
Result<std::optional<T>> optional_arg(const CallArgs& call, std::string_view key, Reader&& reader) {
    if (!call.args.is_object()) return std::optional<T>{};
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::optional<T>{};
    auto value = reader(*it);
    if (!value.ok()) return invalid_arg_error(call, key, value.error());
    return std::optional<T>{std::move(value).value()};
}

}  // namespace orvane
