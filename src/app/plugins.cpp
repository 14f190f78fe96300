/*
 * Answers the page's plugin commands and supplies the opener and process control behind some of
 * them. A call enters at dispatch, which answers exit, restart and open_url on the spot and passes
 * updater calls to dispatch_updater. There the arguments are checked first; only a valid check or
 * install becomes a coroutine, whose result is posted back to the main thread. The count of such
 * tasks is changed on the main thread alone, so it needs no lock.
 */
#include "app/plugins.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <linux/close_range.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gio/gio.h>

#include "update/updater.hpp"
#include "lib/text.hpp"

extern char** environ;

namespace orvane::app {

bool is_openable_url(std::string_view url) {
    const std::string lower = text::to_lower_ascii(text::trim(url));
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"})
        if (lower.rfind(scheme, 0) == 0) return true;
    return false;
}

namespace {

class GioUrlOpener : public UrlOpener {
public:
    Status open(const std::string& url) override {
        if (!is_openable_url(url)) return fail("refused to open a URL whose scheme is not http, https, mailto or tel");
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            // The message belongs to the GError, so it is copied before the error is freed.
            std::string cause = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            return fail("failed to open URL: " + cause);
        }
        return success();
    }
};

class ProcessPlugin : public ProcessControl {
public:
    ProcessPlugin(std::function<void(int)> quit, std::filesystem::path executable, RestartHooks hooks)
        : quit_(std::move(quit)), executable_(std::move(executable)), hooks_(std::move(hooks)) {}
    void exit(int code) override { quit_(code); }
    void restart() override {
        // Without a known path nothing has been ended yet, so returning here leaves the program
        // running as it was and calls neither hook.
        if (executable_.empty()) return;
        if (hooks_.before) hooks_.before();
        std::string path = executable_.string();
        // Sockets and files opened without close-on-exec (the callback
        // server's listener among them) must not outlive this image, or the
        // new one finds its port still taken.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // The new image gets its own path as the only argument, so the options of this run are not
        // passed on; the environment is.
        char* const argv[] = {path.data(), nullptr};
        ::execve(path.c_str(), argv, environ);
        // execve returns only when it failed, so reaching this line means the old image lives on
        // and must take up again what `before` ended.
        if (hooks_.failed) hooks_.failed();
    }

private:
    std::function<void(int)> quit_;
    std::filesystem::path executable_;
    RestartHooks hooks_;
};

Result<std::uint32_t> read_rid(const json::Value& value) { return json::read_integer<std::uint32_t>(value); }

// A channel is named by the page's number for it (or its text form).
Result<std::string> read_channel_id(const json::Value& value) {
    // The number 7 and the text "7" both give "7", and so the same event name "channel:7".
    // Negative numbers, fractions and empty strings are refused.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    return json::type_error(value, "a channel id");
}

}  // namespace

std::unique_ptr<UrlOpener> make_url_opener() { return std::make_unique<GioUrlOpener>(); }

std::filesystem::path current_executable_path() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty path, which turns a later restart into a no-op.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::filesystem::path(std::string(path, static_cast<std::size_t>(n)));
}

std::unique_ptr<ProcessControl> make_process_control(std::function<void(int)> quit, std::filesystem::path executable,
                                                     RestartHooks hooks) {
    return std::make_unique<ProcessPlugin>(std::move(quit), std::move(executable), std::move(hooks));
}

void PluginCommands::dispatch(CallArgs call, Reply reply) {
    const std::string& name = call.command;
    Plugins& plugins = app_.plugins();
    if (name.rfind("plugin:updater|", 0) == 0 || name == "plugin:resources|close") {
        dispatch_updater(std::move(call), std::move(reply));
    } else if (name == "plugin:process|exit") {
        auto code = optional_arg<std::int32_t>(call, "code", json::read_integer<std::int32_t>);
        if (!code) return reply(code.failure());
        // Answered before quitting, since `quit` ends the main loop. A call without a code exits
        // with 0.
        reply(json::raw_null());
        plugins.process->exit(code->value_or(0));
    } else if (name == "plugin:process|restart") {
        // Answered first because a restart that succeeds never returns here.
        reply(json::raw_null());
        plugins.process->restart();
    } else if (name == "plugin:opener|open_url") {
        auto url = required_arg<std::string>(call, "url", json::read_text);
        if (!url) return reply(url.failure());
        auto opened = plugins.opener->open(*url);
        reply(opened ? CommandResult(json::raw_null()) : CommandResult(opened.failure()));
    } else {
        reply(fail("command " + name + " not found"));
    }
}

void PluginCommands::dispatch_updater(CallArgs call, Reply reply) {
    auto* updater = static_cast<update::Updater*>(app_.plugins().updater.get());
    // Availability and refusal come before the operation's name, so a build without updates gives
    // this answer even to an unknown updater command.
    if (!updater || !updater->available()) return reply(fail("updates are not available in this build"));
    if (auto refused = updater->refusal()) return reply(fail(*refused));
    const std::string& name = call.command;
    if (name == "plugin:resources|close") {
        auto rid = required_arg<std::uint32_t>(call, "rid", read_rid);
        if (!rid) return reply(rid.failure());
        return reply(updater->close(*rid));
    }
    if (name == "plugin:updater|download" || name == "plugin:updater|install")
        return reply(fail("an update is downloaded and installed in one step, with download_and_install"));

    // Each branch below either answers at once or sets `task`, so a bad argument never starts a
    // coroutine or touches the count.
    std::function<boost::asio::awaitable<CommandResult>()> task;
    if (name == "plugin:updater|check") {
        auto timeout = optional_arg<std::uint64_t>(call, "timeout", json::read_integer<std::uint64_t>);
        if (!timeout) return reply(timeout.failure());
        std::optional<std::chrono::milliseconds> limit;
        // The outer test asks whether a timeout was given, not whether it is non-zero: 0 becomes a
        // limit of 0 ms, and only a missing one leaves `limit` empty.
        if (*timeout) limit = std::chrono::milliseconds(**timeout);
        task = [updater, limit] { return updater->check(limit); };
    } else if (name == "plugin:updater|download_and_install") {
        auto rid = required_arg<std::uint32_t>(call, "rid", read_rid);
        if (!rid) return reply(rid.failure());
        auto channel = required_arg<std::string>(call, "onEvent", read_channel_id);
        if (!channel) return reply(channel.failure());
        // The event callback captures the application handle rather than `this`, so progress
        // messages do not go through this object.
        AppHandle& app = app_;
        update::UpdateEvents events = [&app, event = "channel:" + *channel](const json::Json& message) {
            app.emit(event, message);
        };
        task = [updater, rid = *rid, events] { return updater->download_and_install(rid, events); };
    } else {
        return reply(fail("command " + name + " not found"));
    }

    ++in_flight_;
    boost::asio::co_spawn(
        app_.io(),
        [this, task = std::move(task), reply = std::move(reply), name = call.command,
         life = life_]() mutable -> boost::asio::awaitable<void> {
            // Moves the answer from the coroutine to the main thread. The count drops before the
            // reply runs, so a reply that reads in_flight() no longer finds its own call in it.
            auto finish = [this, reply = std::move(reply)](CommandResult result) mutable {
                app_.post_to_main([this, reply = std::move(reply), result = std::move(result)]() mutable {
                    --in_flight_;
                    reply(std::move(result));
                });
            };
            AnswerOnce answer(std::move(finish), name, std::move(life));
            CommandResult result = fail("command failed");
            try {
                result = co_await task();
            } catch (const std::exception& e) {
                // The spawn is detached, which would drop an exception leaving the coroutine;
                // caught here, its text becomes the page's answer.
                result = fail(e.what());
            }
            answer.give(std::move(result));
        },
        boost::asio::detached);
}

}  // namespace orvane::app
