#pragma once
#include "lib/app.hpp"
#include "lib/command.hpp"

namespace orvane::secrets {

// Puts the in-memory secret store under management (the third state object).
void manage_state(ManagedStates& states);
void register_commands(CommandRegistry& registry);

}  // namespace orvane::secrets
