#pragma once
#include <boost/asio/io_context.hpp>

#include "lib/app.hpp"
#include "lib/command.hpp"

namespace orvane::app {

// Each module puts its state object under management and registers its
// command bodies.
void install_global_shortcut_plugin(AppHandle& app, bool enabled);
void manage_module_states(ManagedStates& states);
void register_module_commands(CommandRegistry& registry);
// Stops the modules' work that runs on threads of their own (and the
// children it started), so none of it outlives the runtime.
void end_module_work(boost::asio::io_context& io);
// Takes new such work again after a restart that did not happen.
void resume_module_work(boost::asio::io_context& io);

}  // namespace orvane::app
