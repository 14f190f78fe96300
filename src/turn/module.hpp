#pragma once
#include "lib/command.hpp"

namespace orvane::turn {

// The two captured-turn commands: transcribe the capture, post the transcript.
void register_commands(CommandRegistry& registry);

}  // namespace orvane::turn
