#pragma once
#include <chrono>

#include "media/module.hpp"

namespace orvane::media {

// How long one pause may wait for the session bus and every player together.
inline constexpr std::chrono::milliseconds kPauseBound{3000};

// Sends Pause to every MPRIS player on the session bus whose playback status
// is Playing. Players are never started and never toggled. The players are
// asked together, and whoever has not answered within `bound` is named in
// the result ("<player>: the player did not answer within 3 s"). Such a
// player is not waited on again until it answers: the pauses that follow
// name it at once ("<player>: the player has not answered for 4.2 s (the
// player did not answer within 3 s)") and pause the others.
MediaActionResult pause_playing_mpris_players(std::chrono::milliseconds bound = kPauseBound);

}  // namespace orvane::media
