#pragma once
#include "auth/config.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"

namespace orvane::auth {

// The two login commands, with the build's endpoints or the given ones.
void register_commands(CommandRegistry& registry);
void register_commands(CommandRegistry& registry, LoginConfig config);

}  // namespace orvane::auth
