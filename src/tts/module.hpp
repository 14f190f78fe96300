/*
 * Declares the function that adds the speech and voice commands to a registry.
 */
#pragma once
#include "lib/command.hpp"

namespace orvane::tts {

void register_commands(CommandRegistry& registry);

}  // namespace orvane::tts
