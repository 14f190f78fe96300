/*
 * Declares the one call that adds the speech-to-text commands.
 */
#pragma once
#include "lib/command.hpp"

namespace orvane::stt {

void register_commands(CommandRegistry& registry);

}  // namespace orvane::stt
