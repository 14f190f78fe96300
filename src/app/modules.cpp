#include "app/modules.hpp"

#if ORVANE_HAVE_SECRETS
#include "secrets/module.hpp"
#endif
#if ORVANE_HAVE_AUDIO
#include "audio/module.hpp"
#endif
#if ORVANE_HAVE_SHORTCUTS
#include "shortcuts/module.hpp"
#endif
#if ORVANE_HAVE_MEDIA
#include "media/module.hpp"
#endif
#if ORVANE_HAVE_STT
#include "stt/module.hpp"
#endif
#if ORVANE_HAVE_TTS
#include "tts/module.hpp"
#endif
#if ORVANE_HAVE_HERMES
#include "lib/blocking.hpp"
#include "hermes/module.hpp"
#endif
#if ORVANE_HAVE_TURN
#include "turn/module.hpp"
#endif
#if ORVANE_HAVE_AUTH
#include "auth/module.hpp"
#endif

namespace orvane::app {

void install_global_shortcut_plugin(AppHandle& app, bool enabled) {
#if ORVANE_HAVE_SHORTCUTS
    app.plugins().global_shortcut = shortcuts::make_global_shortcut_plugin(app, enabled);
#endif
}

void manage_module_states(ManagedStates& states) {
    // The order is fixed: audio, callback server, secret store.
#if ORVANE_HAVE_AUDIO
    audio::manage_state(states);
#endif
#if ORVANE_HAVE_HERMES
    hermes::manage_state(states);
#endif
#if ORVANE_HAVE_SECRETS
    secrets::manage_state(states);
#endif
}

void register_module_commands(CommandRegistry& registry) {
#if ORVANE_HAVE_SECRETS
    secrets::register_commands(registry);
#endif
#if ORVANE_HAVE_AUDIO
    audio::register_commands(registry);
#endif
#if ORVANE_HAVE_SHORTCUTS
    shortcuts::register_commands(registry);
#endif
#if ORVANE_HAVE_MEDIA
    media::register_commands(registry);
#endif
#if ORVANE_HAVE_STT
    stt::register_commands(registry);
#endif
#if ORVANE_HAVE_TTS
    tts::register_commands(registry);
#endif
#if ORVANE_HAVE_HERMES
    hermes::register_commands(registry);
#endif
#if ORVANE_HAVE_TURN
    turn::register_commands(registry);
#endif
#if ORVANE_HAVE_AUTH
    auth::register_commands(registry);
#endif
}

void end_module_work(boost::asio::io_context& io) { end_blocking_work(io); }

void resume_module_work(boost::asio::io_context& io) { resume_blocking_work(io); }

}  // namespace orvane::app
