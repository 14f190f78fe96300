/*
 * Hands each stage of the application's life on to the feature modules: the shortcut plugin is
 * installed, states go under management, commands enter the registry, and background work is ended
 * or taken up again. The functions keep no state of their own, so callers need not know the
 * modules' headers.
 */
#include "app/modules.hpp"

#include "secrets/module.hpp"
#include "audio/module.hpp"
#include "shortcuts/module.hpp"
#include "media/module.hpp"
#include "stt/module.hpp"
#include "tts/module.hpp"
#include "lib/blocking.hpp"
#include "hermes/module.hpp"
#include "turn/module.hpp"
#include "auth/module.hpp"

namespace orvane::app {

void install_global_shortcut_plugin(AppHandle& app, bool enabled) {
    // The slot is filled whether or not `enabled` is set; what a disabled plugin does is left to
    // the shortcuts module.
    app.plugins().global_shortcut = shortcuts::make_global_shortcut_plugin(app, enabled);
}

void manage_module_states(ManagedStates& states) {
    // The order is fixed: audio, callback server, secret store.
    audio::manage_state(states);
    hermes::manage_state(states);
    secrets::manage_state(states);
}

void register_module_commands(CommandRegistry& registry) {
    secrets::register_commands(registry);
    audio::register_commands(registry);
    shortcuts::register_commands(registry);
    media::register_commands(registry);
    stt::register_commands(registry);
    tts::register_commands(registry);
    hermes::register_commands(registry);
    turn::register_commands(registry);
    auth::register_commands(registry);
}

void end_module_work(boost::asio::io_context& io) { end_blocking_work(io); }

void resume_module_work(boost::asio::io_context& io) { resume_blocking_work(io); }

}  // namespace orvane::app
