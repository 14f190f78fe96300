#pragma once
#include "lib/app.hpp"
#include "lib/command.hpp"

namespace orvane::hermes {

// Puts the callback server's state under management (the second state object).
void manage_state(ManagedStates& states);
void register_commands(CommandRegistry& registry);

}  // namespace orvane::hermes
