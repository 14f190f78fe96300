/*
 * Connects the login to the application's command registry. Registering binds each command name to
 * a provider and its own copy of the settings; a call then wraps the app's URL opener, runs the
 * login and returns the session as JSON or passes its failure on.
 */
#include "auth/module.hpp"

#include "auth/login.hpp"

namespace orvane::auth {

namespace {

// The opener plugin words its failures "failed to open URL: <cause>"; the
// login says "Unable to open browser: <cause>" with the same cause.
BrowserOpener opener_plugin_of(AppHandle& app) {
    // Holds app by reference, so app must outlive the opener. The plugin is looked up at each
    // call, not when the opener is made.
    return [&app](const std::string& url) -> Status {
        UrlOpener* opener = app.plugins().opener.get();
        if (!opener) return fail("no URL opener is registered");
        auto opened = opener->open(url);
        if (opened) return success();
        constexpr std::string_view prefix = "failed to open URL: ";
        // "failed to open URL: no browser" becomes "no browser"; text without the prefix passes
        // unchanged.
        std::string cause = opened.error();
        if (cause.rfind(prefix, 0) == 0) cause.erase(0, prefix.size());
        return fail(cause);
    };
}

void add_login_command(CommandRegistry& registry, std::string_view name, Provider provider, LoginConfig config) {
    registry.add_async(name, [provider, config](CallArgs, AppHandle& app) -> boost::asio::awaitable<CommandResult> {
        auto session = co_await run_desktop_login(config, provider, opener_plugin_of(app));
        if (!session) co_return session.failure();
        co_return json::raw(to_json(*session));
    });
}

}  // namespace

void register_commands(CommandRegistry& registry) { register_commands(registry, built_in_login_config()); }

void register_commands(CommandRegistry& registry, LoginConfig config) {
    add_login_command(registry, "start_github_desktop_login", Provider::github, config);
    add_login_command(registry, "start_google_desktop_login", Provider::google, config);
}

}  // namespace orvane::auth
