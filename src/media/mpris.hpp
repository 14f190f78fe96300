#pragma once
#include "media/module.hpp"

namespace orvane::media {

// Sends Pause to every MPRIS player on the session bus whose playback status
// is Playing. Players are never started and never toggled.
MediaActionResult pause_playing_mpris_players();

}  // namespace orvane::media
